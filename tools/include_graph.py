#!/usr/bin/env python3
"""Checks that the project's includes flow one way.

Two drawings are checked, both built from the `#include "..."` lines of src/:

- folders (every folder under src/, e.g. src/telva_base, src/telva_core, src/telva_core/value,
  src/telva_core/diff): an include from one folder into another is an arrow between them, and
  the arrows must form no cycle;
- headers: no header may reach itself through the headers it includes.

With `--modules` it checks a third drawing as well:

- modules (a header, its `_internal` header and its source files, e.g. src/telva_core/lcs.hpp
  with lcs_internal.hpp and lcs.cpp): an include from any file of one module into another is an
  arrow between them. This finds the loops that pass through a source file (a.cpp includes b.hpp,
  which includes a.hpp), which the header drawing cannot see.

Prints each cycle found and exits 1; otherwise exits 0, printing the folder arrows (and with
`--modules` the module arrows) when given `--arrows`. Run it from the repository root (`make
lint` does).
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_includes(root: pathlib.Path) -> dict[str, set[str]]:
    """Maps every source under root to the project files it includes, both relative to root."""
    graph: dict[str, set[str]] = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        name = path.relative_to(root).as_posix()
        targets = INCLUDE.findall(path.read_text(encoding="utf-8"))
        graph[name] = {t for t in targets if (root / t).is_file()}
    return graph


def module_of(name: str) -> str:
    """A file's module: its path without the extension; an `_internal` header belongs to the
    module it serves."""
    stem = pathlib.PurePosixPath(name).with_suffix("").as_posix()
    return stem.removesuffix("_internal")


def collapse(graph: dict[str, set[str]], key) -> dict[str, set[str]]:
    out: dict[str, set[str]] = {}
    for source, targets in graph.items():
        node = key(source)
        out.setdefault(node, set())
        for target in targets:
            if key(target) != node:
                out[node].add(key(target))
    return out


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components with more than one node (Tarjan, iteratively)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    found: list[list[str]] = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main() -> int:
    root = pathlib.Path("src")
    if not root.is_dir():
        print("run from the repository root", file=sys.stderr)
        return 2
    files = project_includes(root)
    folders = collapse(files, lambda name: pathlib.PurePosixPath(name).parent.as_posix())
    headers = {name: {t for t in targets if t.endswith(".hpp")}
               for name, targets in files.items() if name.endswith(".hpp")}
    drawings = [("folder", folders), ("header", headers)]
    if "--modules" in sys.argv[1:]:
        drawings.append(("module", collapse(files, module_of)))
    bad = False
    for drawing, graph in drawings:
        for component in cycles(graph):
            bad = True
            print(f"{drawing} cycle: " + " <-> ".join(component))
            for node in component:
                for target in sorted(graph[node] & set(component)):
                    print(f"  {node} -> {target}")
    if bad:
        return 1
    if "--arrows" not in sys.argv[1:]:
        return 0
    for drawing, graph in drawings:
        if drawing == "header":
            continue
        for node in sorted(graph):
            print(f"{node} -> {', '.join(sorted(graph[node])) or '(nothing)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
