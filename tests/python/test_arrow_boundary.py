"""The Arrow boundary: malformed C data is refused with a message that names the column, and
nothing of it remains; values that are well formed but outside their type's usual range are diffed.
C structs that cannot be imported are a TypeError when they come as one batch and a ValueError when
they come as a stream; data that is not valid is a ValueError either way.

Each malformed input runs in a child interpreter (this file run as a script), so that an input that
kills the process fails its own case and not the suite. The child reports what was raised, whether
a descriptor or spool file was left behind and how often the producer's release ran."""

import itertools
import json
import os
import struct
import subprocess
import sys
from decimal import Decimal

import pyarrow as pa
import pytest

import varnel
from c_data_structs import Breakage, StreamOf, StreamWithout, child
from support import extension_over_any_storage

RIGHT = pa.table({"id": [1]})


class ArrayOnly:
    """A batch offered as one C array: pyarrow's own stream export reads null counts, and crashes
    on some of the inputs below before varnel sees them."""

    def __init__(self, batch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__()


def batch(**columns):
    rows = len(next(iter(columns.values())))
    return ArrayOnly(pa.record_batch({"id": pa.array(range(rows), pa.int64()), **columns}))


def changed_later(data):
    """A buffer over `data` whose bytes the caller may change after pyarrow validated it."""
    return pa.py_buffer(data), data


def int32s(*values):
    return pa.py_buffer(struct.pack(f"<{len(values)}i", *values))


def int64s(*values):
    return pa.py_buffer(struct.pack(f"<{len(values)}q", *values))


# Inputs built with pyarrow alone. Some pass pyarrow's own full validation and still cannot be
# written or read safely.


def fixed_size_list_offset_past_its_values():
    col = pa.Array.from_buffers(pa.list_(pa.int16(), 2), 2, [None], offset=30,
                                children=[pa.array([1, 2, 3, 4], pa.int16())])
    col.validate(full=True)
    return batch(f=col)


def nested_empty_list_pointing_past_its_values(list_type):
    def make():
        inner = pa.Array.from_buffers(list_type(pa.float64()), 0, [None, int32s(1000) if list_type is not pa.large_list
                                                                     else int64s(1000)],
                                      children=[pa.array([1.5])])
        outer = pa.Array.from_buffers(pa.list_(inner.type), 1, [None, int32s(0, 0)], children=[inner])
        return batch(f=outer)
    return make


def nested_empty_map_pointing_past_its_entries():
    entries = pa.StructArray.from_arrays([pa.array(["k"]), pa.array([1])], names=["key", "value"])
    inner = pa.Array.from_buffers(pa.map_(pa.string(), pa.int64()), 0, [None, int32s(1000)], children=[entries])
    outer = pa.Array.from_buffers(pa.list_(inner.type), 1, [None, int32s(0, 0)], children=[inner])
    return batch(f=outer)


def negative_offset_without_validity():
    col = pa.Array.from_buffers(pa.int64(), 2, pa.array([1, 2, 3], pa.int64()).buffers(), null_count=-1, offset=-1)
    return batch(f=col)


def empty_int64_offset_past_its_buffer_in_a_list():
    values = pa.Array.from_buffers(pa.int64(), 0, [None, int64s(7)], offset=1 << 60)
    col = pa.Array.from_buffers(pa.list_(pa.int64()), 1, [None, int32s(0, 0)], children=[values])
    return batch(f=col)


def list_offsets_going_back():
    col = pa.Array.from_buffers(pa.list_(pa.int64()), 2, [None, int32s(0, 2, 1)], children=[pa.array([1, 2, 3])])
    return batch(f=col)


def list_offsets_past_the_values():
    offsets, data = changed_later(bytearray(struct.pack("<3i", 0, 1, 3)))
    col = pa.Array.from_buffers(pa.list_(pa.int64()), 2, [None, offsets], children=[pa.array([1, 2, 3])])
    made = batch(f=col)
    data[8:12] = struct.pack("<i", 9)
    return made


def list_view_past_the_values():
    col = pa.Array.from_buffers(pa.list_view(pa.int64()), 2, [None, int32s(0, 2), int32s(1, 5)],
                                children=[pa.array([1, 2, 3])])
    return batch(f=col)


def string_offsets_past_the_data():
    offsets, data = changed_later(bytearray(struct.pack("<3i", 0, 1, 3)))
    col = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"abc")])
    made = batch(f=col)
    data[8:12] = struct.pack("<i", 40)
    return made


def strings_that_are_not_utf8():
    col = pa.Array.from_buffers(pa.string(), 2, [None, int32s(0, 1, 3), pa.py_buffer(b"a\xff\xfe")])
    return batch(f=col)


def string_view_buffer(index, offset, size=20):
    def make():
        view = struct.pack("<ii", size, 0x61616161) + struct.pack("<ii", index, offset)
        col = pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view), pa.py_buffer(b"a" * 30)])
        return batch(f=col)
    return make


def dictionary_index_out_of_range():
    col = pa.DictionaryArray.from_buffers(pa.dictionary(pa.int32(), pa.string()), 2, [None, int32s(0, 5)],
                                          pa.array(["a", "b"]))
    return batch(f=col)


def union(mode, type_ids, offsets=None):
    def make():
        children = [pa.array([1, 2]), pa.array(["a", "b"])]
        union_type = pa.union([pa.field("i", pa.int64()), pa.field("s", pa.string())], mode)
        buffers = [None, pa.py_buffer(bytes(type_ids))]
        if offsets is not None:
            buffers.append(int32s(*offsets))
        col = pa.Array.from_buffers(union_type, 2, buffers, children=children)
        return batch(f=col)
    return make


def run_ends_going_back():
    ends, data = changed_later(bytearray(struct.pack("<2i", 1, 2)))
    col = pa.RunEndEncodedArray.from_arrays(pa.Array.from_buffers(pa.int32(), 2, [None, ends]), pa.array(["a", "b"]))
    made = batch(f=pa.StructArray.from_arrays([col], names=["r"]))
    data[:] = struct.pack("<2i", 2, 1)
    return made


# Inputs whose C structs are broken after pyarrow exported them.

def plain():
    return batch(f=pa.array([1, None]), s=pa.array(["x", "a much longer string than twelve"], pa.string_view()),
                 d=pa.array(["a", "b"]).dictionary_encode(), l=pa.array([[1], [2, 3]]),
                 m=pa.array([[("a", 1)], [("b", 2)]], pa.map_(pa.string(), pa.int64())))


def broken(change):
    def make():
        breakage = Breakage(plain().batch)
        change(breakage, breakage.root)
        return breakage
    return make


def null_second_slot(*path):
    """Gives the node at `path` a validity bitmap whose second slot is null."""
    def change(breakage, root):
        node = child(root, *path)
        breakage.set_pointer(node.buffers, 0, breakage.memory(b"\x01"))
        breakage.set(node, "null_count", -1)
    return change


# What the message of a refused root struct begins with, where the others name a column.
BATCH = "the batch is not a valid Arrow C array: its struct array has "

MALFORMED = {
    # name: (input, the column the message names, or BATCH)
    "fixed size list offset past its values": (fixed_size_list_offset_past_its_values, "f"),
    "empty list in a list pointing past its values": (nested_empty_list_pointing_past_its_values(pa.list_), "f"),
    "empty large list in a list pointing past its values": (
        nested_empty_list_pointing_past_its_values(pa.large_list), "f"),
    "empty map in a list pointing past its entries": (nested_empty_map_pointing_past_its_entries, "f"),
    "negative offset without a validity bitmap": (negative_offset_without_validity, "f"),
    "map with null entries": (broken(null_second_slot(5, 0)), "m"),
    "map with null keys": (broken(null_second_slot(5, 0, 0)), "m"),
    "empty int64 with an offset past its buffer in a list": (empty_int64_offset_past_its_buffer_in_a_list, "f"),
    "list offsets going back": (list_offsets_going_back, "f"),
    "list offsets past the values": (list_offsets_past_the_values, "f"),
    "list view past the values": (list_view_past_the_values, "f"),
    "string offsets past the data": (string_offsets_past_the_data, "f"),
    "strings that are not UTF-8": (strings_that_are_not_utf8, "f"),
    "string view naming a missing buffer": (string_view_buffer(3, 0), "f"),
    "string view past its buffer": (string_view_buffer(0, 20), "f"),
    "string view with a negative offset": (string_view_buffer(0, -4), "f"),
    "dictionary index out of range": (dictionary_index_out_of_range, "f"),
    "sparse union with an unknown type id": (union("sparse", [0, 7]), "f"),
    "dense union with an unknown type id": (union("dense", [0, 7], [0, 0]), "f"),
    "dense union offset past its child": (union("dense", [0, 1], [0, 9]), "f"),
    "dense union with a negative offset": (union("dense", [0, 1], [0, -1]), "f"),
    "run ends going back": (run_ends_going_back, "f"),
    "null buffer array": (broken(lambda b, root: b.set(child(root, 1), "buffers", None)), "f"),
    "null child pointer": (broken(lambda b, root: b.set_pointer(child(root, 4).children, 0, None)), "l"),
    "null variadic sizes buffer": (broken(lambda b, root: b.set_pointer(child(root, 2).buffers, 3, None)), "s"),
    "too few buffers for a string view": (broken(lambda b, root: b.set(child(root, 2), "n_buffers", 2)), "s"),
    "a negative variadic buffer size": (
        broken(lambda b, root: b.set_int64(child(root, 2).buffers[3], -1)), "s"),
    "released column": (broken(lambda b, root: b.set(child(root, 1), "release", None)), "f"),
    "released list values": (broken(lambda b, root: b.set(child(root, 4, 0), "release", None)), "l"),
    "null dictionary": (broken(lambda b, root: b.set(child(root, 3), "dictionary", None)), "d"),
    "released dictionary": (broken(lambda b, root: b.set(child(root, 3, "dict"), "release", None)), "d"),
    "too many buffers for an int64": (broken(lambda b, root: b.set(child(root, 1), "n_buffers", 3)), "f"),
    "too few children for a list": (broken(lambda b, root: b.set(child(root, 4), "n_children", 0)), "l"),
    "negative length of list values": (broken(lambda b, root: b.set(child(root, 4, 0), "length", -1)), "l"),
    "negative offset of list values": (broken(lambda b, root: b.set(child(root, 4, 0), "offset", -3)), "l"),
    "negative offset of a dictionary": (broken(lambda b, root: b.set(child(root, 3, "dict"), "offset", -1)), "d"),
    "negative offset with a validity bitmap": (broken(lambda b, root: b.set(child(root, 1), "offset", -1)), "f"),
    "null count below -1": (broken(lambda b, root: b.set(child(root, 1), "null_count", -2)), "f"),
    "null count above the length": (broken(lambda b, root: b.set(child(root, 1), "null_count", 3)), "f"),
    "root null count below -1": (broken(lambda b, root: b.set(root, "null_count", -2)), BATCH),
    "root null count above the length": (broken(lambda b, root: b.set(root, "null_count", 3)), BATCH),
    "offset so large the buffer size overflows": (
        broken(lambda b, root: b.set(child(root, 1), "offset", (1 << 62) - 1)), "f"),
    "column name that is not UTF-8": (broken(lambda b, root: b.set_name(b.schema.children[1].contents, b"caf\xe9")),
                                      "caf"),
    "time zone that is not UTF-8": (
        broken(lambda b, root: b.set_format(b.schema.children[1].contents, b"tsu:Europe/Z\xfcrich")), "f"),
}


# The cases refused before Arrow imports the structs; the rest are refused by the data checks.
REFUSED_AT_IMPORT = {
    "negative offset without a validity bitmap", "empty int64 with an offset past its buffer in a list",
    "map with null entries", "map with null keys",
    "null buffer array", "null child pointer", "null variadic sizes buffer", "too few buffers for a string view",
    "a negative variadic buffer size", "released column", "released list values", "null dictionary",
    "released dictionary", "too many buffers for an int64", "too few children for a list",
    "negative length of list values", "negative offset of list values", "negative offset of a dictionary",
    "negative offset with a validity bitmap", "null count below -1", "null count above the length",
    "root null count below -1", "root null count above the length",
    "offset so large the buffer size overflows", "column name that is not UTF-8", "time zone that is not UTF-8",
}


def diffed_in_child(make_left, right=RIGHT, form="array", **options):
    """Diffs the input `make_left()` makes, handed over in `form` ("array": as it is, "stream":
    through `StreamOf`), against `right` in this process (a child), and reports what was raised or
    the rows removed, whether a descriptor or spool file was left behind and how often the
    producer's release ran."""
    tmp = os.environ["TMPDIR"]
    before = len(os.listdir("/proc/self/fd"))
    source = make_left()
    left = source if form == "array" else StreamOf(source)
    outcome = {"type": None, "message": None}
    try:
        result = varnel.diff_tables(left, right, key=["id"], **options)
        outcome["rows_removed"] = pa.table(result.rows_removed()).to_pylist()
        del result
    except Exception as error:  # noqa: BLE001 - reported to the parent
        outcome = {"type": type(error).__name__, "message": str(error)}
    del left
    if isinstance(source, Breakage):
        source.close()
    if isinstance(source, (Breakage, StreamWithout)):
        outcome["releases"] = source.releases
    del source
    outcome["descriptors_left"] = len(os.listdir("/proc/self/fd")) - before
    outcome["spool_files_left"] = os.listdir(tmp)
    return outcome


def run_child(name, form):
    """Runs one malformed case in this process, its batch handed over in `form` ("array" or
    "stream"), and prints what happened as JSON."""
    print(json.dumps(diffed_in_child(MALFORMED[name][0], form=form), default=repr))


def in_child(tmp_path, *args):
    """What the child (this file run as a script with `args`) reported."""
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__), *filter(None, [os.environ.get("PYTHONPATH")])]))
    child_run = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True,
                               timeout=120)
    assert child_run.returncode == 0, child_run.stderr[-3000:]
    return json.loads(child_run.stdout.splitlines()[-1])


@pytest.mark.parametrize("name, form", [(name, "array") for name in MALFORMED]
                         + [(name, "stream") for name in sorted(REFUSED_AT_IMPORT)])
def test_malformed_input_is_refused_naming_the_column(name, form, tmp_path):
    outcome = in_child(tmp_path, name, form)
    expected = "TypeError" if form == "array" and name in REFUSED_AT_IMPORT else "ValueError"
    assert outcome["type"] == expected, outcome
    named = MALFORMED[name][1]
    assert outcome["message"].startswith(named if named == BATCH else f'column "{named}'), outcome
    assert outcome["descriptors_left"] == 0
    assert outcome["spool_files_left"] == []
    assert outcome.get("releases", 1) == 1


# Cases run in a child as `python test_arrow_boundary.py <case> <argument>`: each prints the
# outcome of one diff.
CHILD_CASES = {}


def child_case(function):
    CHILD_CASES[function.__name__] = function
    return function


@child_case
def without_callback(callback):
    print(json.dumps(diffed_in_child(lambda: StreamWithout(pa.table({"id": [1, 2]}), callback)), default=repr))


@pytest.mark.parametrize("callback", ["get_schema", "get_next"])
def test_a_stream_without_a_callback_is_refused(callback, tmp_path):
    # The reader of the capsule's stream wraps its callbacks; a null one stays null, and the stream
    # is refused with the import's message and released once.
    outcome = in_child(tmp_path, "without_callback", callback)
    assert outcome["type"] == "ValueError", outcome
    assert outcome["message"] == f"Invalid: the Arrow C stream has no {callback} callback"
    assert outcome["releases"] == 1
    assert outcome["descriptors_left"] == 0
    assert outcome["spool_files_left"] == []


def view(value, index=0, offset=0):
    """A 16-byte binary view of `value`: inline up to 12 bytes, else naming data buffer `index`."""
    if len(value) <= 12:
        return struct.pack("<i", len(value)) + value.ljust(12, b"\0")
    return struct.pack("<i4sii", len(value), value[:4], index, offset)


LONG = b"a value longer than twelve bytes"


def views_with_an_unreached_slot(before, view_type=pa.binary_view()):
    """Views of b"a", LONG, b"c", with one more slot that names a data buffer the array lacks,
    before them or after them: no list below reaches it."""
    slots = [view(b"a"), view(LONG), view(b"c")]
    bad = view(b"x" * 20, index=5)
    slots = [bad, *slots] if before else [*slots, bad]
    return pa.Array.from_buffers(view_type, 4, [None, pa.py_buffer(b"".join(slots)), pa.py_buffer(LONG)])


def unreached_in_list(list_type, view_type, before):
    values = views_with_an_unreached_slot(before, view_type)
    first = 1 if before else 0
    offsets = [first, first + 1, first + 3]
    packed = int64s(*offsets) if list_type is pa.large_list else int32s(*offsets)
    return pa.Array.from_buffers(list_type(values.type), 2, [None, packed], children=[values])


def unreached_in_struct_in_list(before):
    values = views_with_an_unreached_slot(before, pa.string_view())
    structs = pa.StructArray.from_arrays([values], names=["s"])
    first = 1 if before else 0
    return pa.Array.from_buffers(pa.large_list(structs.type), 2, [None, int64s(first, first + 1, first + 3)],
                                 children=[structs])


UNREACHED_VIEWS = {
    "large_list<binary_view>, slot after": lambda: unreached_in_list(pa.large_list, pa.binary_view(), False),
    "large_list<binary_view>, slot before": lambda: unreached_in_list(pa.large_list, pa.binary_view(), True),
    "list<string_view>, slot after": lambda: unreached_in_list(pa.list_, pa.string_view(), False),
    "large_list<struct<string_view>>, slot before": lambda: unreached_in_struct_in_list(True),
}


@child_case
def unreached_views(name, threads, held_bytes):
    lists = UNREACHED_VIEWS[name]()
    lists.validate()
    left = pa.table({"id": [1, 2], "l": lists})
    varnel._set_held_bytes_budget(None if held_bytes == "default" else int(held_bytes))
    outcome = diffed_in_child(lambda: left, pa.table({"id": [1], "l": lists.slice(0, 1)}), threads=int(threads))
    outcome["expected"] = left.slice(1).to_pylist()
    print(json.dumps(outcome, default=repr))


@pytest.mark.parametrize("held_bytes", ["default", "0"], ids=["held", "spooled"])
@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("name", list(UNREACHED_VIEWS))
def test_views_no_row_reaches_are_never_read(name, threads, held_bytes, tmp_path):
    # pyarrow's full validation refuses such a column for the slot no list reaches; the checks read
    # only what the rows reach, and the members must read no more than that.
    with pytest.raises(pa.ArrowInvalid):
        UNREACHED_VIEWS[name]().validate(full=True)
    outcome = in_child(tmp_path, "unreached_views", name, threads, held_bytes)
    assert outcome["type"] is None, outcome
    assert outcome["rows_removed"] == outcome["expected"]
    assert outcome["expected"][0]["l"] is not None


def views_with_a_null_holding(size):
    """Views of LONG, null, b"c": the null slot holds a view of `size` bytes, which a null slot may
    (pyarrow's full validation accepts it)."""
    slots = [view(LONG), struct.pack("<i4sii", size, LONG[:4], 0, 0), view(b"c")]
    return pa.Array.from_buffers(pa.string_view(), 3, [pa.py_buffer(bytes([0b101])),
                                                       pa.py_buffer(b"".join(slots)), pa.py_buffer(LONG)])


NULL_VIEWS = {
    "large_list<string_view>": lambda size: pa.LargeListArray.from_arrays(
        pa.array([0, 2, 3], pa.int64()), views_with_a_null_holding(size)),
    "struct<string_view>": lambda size: pa.StructArray.from_arrays(
        [views_with_a_null_holding(size).slice(1)], names=["s"]),
    "dictionary<string_view>": lambda size: pa.DictionaryArray.from_arrays(
        pa.array([1, 2], pa.int32()), views_with_a_null_holding(size)),
}


@child_case
def null_views(name, size, threads, held_bytes):
    column = NULL_VIEWS[name](int(size))
    column.validate(full=True)
    left = pa.table({"id": [1, 2], "l": column})
    varnel._set_held_bytes_budget(None if held_bytes == "default" else int(held_bytes))
    outcome = diffed_in_child(lambda: left, pa.table({"id": [2], "l": column.slice(1)}), threads=int(threads))
    outcome["expected"] = left.slice(0, 1).to_pylist()
    print(json.dumps(outcome, default=repr))


@pytest.mark.parametrize("held_bytes", ["default", "0"], ids=["held", "spooled"])
@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("size", [-2_000_000_000, 2_000_000_000])
@pytest.mark.parametrize("name", list(NULL_VIEWS))
def test_what_a_null_view_slot_holds_is_never_read(name, size, threads, held_bytes, tmp_path):
    # Arrow's cast of views to offset strings, which selects rows of views under lists and structs
    # and decodes dictionaries of views, sizes its output by every view, null slots included.
    outcome = in_child(tmp_path, "null_views", name, str(size), threads, held_bytes)
    assert outcome["type"] is None, outcome
    assert outcome["rows_removed"] == outcome["expected"]


Tagged = extension_over_any_storage("varnel_tests.boundary_tagged")


pa.register_extension_type(Tagged(pa.null()))


@child_case
def misaligned_dictionary_offsets(placement):
    # The dictionary's string offsets one byte past an aligned address, as a producer may hand them
    # over: the import realigns them before any check loads them as numbers.
    offsets = pa.py_buffer(b"\0" + struct.pack("<4i", 0, 1, 3, 6)).slice(1)
    values = pa.Array.from_buffers(pa.string(), 3, [None, offsets, pa.py_buffer(b"abbccc")])
    dictionary = pa.DictionaryArray.from_arrays(pa.array([0, 2, 1], pa.int32()), values)
    column = pa.ExtensionArray.from_storage(Tagged(dictionary.type), dictionary) if placement == "extension" \
        else dictionary
    left = pa.table({"id": [1, 2, 3], "d": column})
    outcome = diffed_in_child(lambda: left, left.slice(0, 1))
    outcome["expected"] = left.slice(1).to_pylist()
    print(json.dumps(outcome, default=repr))


@pytest.mark.parametrize("placement", ["plain", "extension"])
def test_misaligned_dictionary_values_are_realigned(placement, tmp_path):
    # The sanitizer build fails a misaligned load of an offset.
    outcome = in_child(tmp_path, "misaligned_dictionary_offsets", placement)
    assert outcome["type"] is None, outcome
    assert outcome["rows_removed"] == outcome["expected"] == [{"id": 2, "d": "ccc"}, {"id": 3, "d": "bb"}]


def unions(mode):
    types = pa.array([0, 1, 0], pa.int8())
    if mode == "sparse":
        return pa.UnionArray.from_sparse(types, [pa.array([1, 2, 3]), pa.array(["a", "b", "c"])], ["i", "s"])
    return pa.UnionArray.from_dense(types, pa.array([0, 0, 1], pa.int32()), [pa.array([1, 3]), pa.array(["b"])],
                                    ["i", "s"])


# Where the union sits: the column it makes, and the path to the union's C array from the root.
UNION_PLACES = {
    "column": (lambda u: u, (1,)),
    "in a struct": (lambda u: pa.StructArray.from_arrays([u], names=["u"]), (1, 0)),
    "in a list": (lambda u: pa.ListArray.from_arrays(pa.array([0, 1, 2, 3], pa.int32()), u), (1, 0)),
    "under an extension type": (lambda u: pa.ExtensionArray.from_storage(Tagged(u.type), u), (1,)),
}


@pytest.mark.parametrize("form", ["array", "stream"])
@pytest.mark.parametrize("place", list(UNION_PLACES))
@pytest.mark.parametrize("mode", ["sparse", "dense"])
def test_a_union_whose_null_count_is_not_yet_computed_is_read(mode, place, form):
    # The C data interface lets any array leave its null count at -1; a union has no validity
    # bitmap, so its count is 0.
    wrap, path = UNION_PLACES[place]
    column = wrap(unions(mode))
    batch = pa.record_batch({"id": [1, 2, 3], "u": column})
    right = pa.record_batch({"id": [1, 4], "u": column.take([0, 1])})
    expected = varnel.diff_tables(batch, right, key=["id"]).to_json()
    breakage = Breakage(batch)
    breakage.set(child(breakage.root, *path), "null_count", -1)
    try:
        result = varnel.diff_tables(breakage if form == "array" else StreamOf(breakage), right, key=["id"])
    finally:
        breakage.close()
    assert result.to_json() == expected
    assert pa.table(result.rows_removed()).to_pylist() == batch.slice(1).to_pylist()
    assert breakage.releases == 1


TIME_UNITS = [(pa.time32, "s"), (pa.time32, "ms"), (pa.time64, "us"), (pa.time64, "ns")]
TWO_UNITS = (
    [(left(lu), right(ru), [-5, 2**31 - 1]) for (left, lu), (right, ru) in itertools.permutations(TIME_UNITS, 2)]
    + [(pa.timestamp(lu, zone), pa.timestamp(ru, zone), [2**62, -(2**62)])
       for lu, ru in itertools.permutations(["s", "ms", "us", "ns"], 2) for zone in (None, "UTC")]
)


@pytest.mark.parametrize("left_type, right_type, stored", TWO_UNITS, ids=lambda v: str(v) if isinstance(v, pa.DataType) else "")
def test_out_of_range_values_of_two_units_name_their_units(left_type, right_type, stored):
    # Times of two units, and timestamps of two units, compare by value: the same stored number is
    # a different value on each side, and pyarrow would show both as "<value out of range: N>".
    left = pa.table({"id": range(len(stored)), "t": raw(left_type, stored)})
    right = pa.table({"id": range(len(stored)), "t": raw(right_type, stored)})
    changed = varnel.diff_tables(left, right, key=["id"]).cells_changed().to_pyarrow()

    def expected(table, arrow_type):
        unit = arrow_type.unit
        zone = f"[{arrow_type.tz}]" if getattr(arrow_type, "tz", None) else ""
        return [(text[:-1] + f" {unit}>" if text.startswith("<") else text) + zone
                for text in shown(table["t"].chunk(0))]

    assert changed["change"].to_pylist() == ["value_changed"] * len(stored)
    assert changed["old_value"].to_pylist() == expected(left, left_type)
    assert changed["new_value"].to_pylist() == expected(right, right_type)
    texts = changed["old_value"].to_pylist() + changed["new_value"].to_pylist()
    assert any(text.startswith("<value out of range: ") for text in texts)


if __name__ == "__main__":
    if sys.argv[1] in CHILD_CASES:
        CHILD_CASES[sys.argv[1]](*sys.argv[2:])
    else:
        run_child(sys.argv[1], sys.argv[2])


# Values that are well formed but outside what their type usually holds: refused by Arrow's full
# validation, diffed here. The texts are pyarrow's own display of the same values, except that a
# Date64 that is not a whole day shows its milliseconds, as a timestamp does.


def raw(arrow_type, values):
    width = arrow_type.bit_width // 8
    data = b"".join(v.to_bytes(width, "little", signed=True) for v in values)
    return pa.Array.from_buffers(arrow_type, len(values), [None, pa.py_buffer(data)])


def shown(array):
    """pyarrow's display text of each value."""
    return [line.strip().rstrip(",") for line in array.to_string().splitlines()[1:-1]]


def date64_shown(array):
    millis = array.cast(pa.int64()).to_pylist()
    days = shown(array)
    stamps = shown(pa.array(millis, pa.timestamp("ms")))
    return [day if ms % 86_400_000 == 0 else stamp for ms, day, stamp in zip(millis, days, stamps)]


DAY_MS = 86_400_000
VALUE_CASES = {
    "date64 not whole days": (pa.date64(), [0, 1, -1, DAY_MS, 5, 7], [1, 0, -DAY_MS, DAY_MS + 1, 5, 7], date64_shown),
    "time32 seconds past a day": (pa.time32("s"), [0, 86_400, -1, 5, 90_000], [86_400, 0, 90_000, -5, 90_000], shown),
    "time32 milliseconds past a day": (pa.time32("ms"), [0, DAY_MS, -1, 5, 3], [DAY_MS, 0, 9 * DAY_MS, -5, 3], shown),
    "time64 microseconds past a day": (pa.time64("us"), [0, DAY_MS * 1000, -1, 5, 1], [DAY_MS * 1000, 0, 2**62, -5, 1],
                                       shown),
    "time64 nanoseconds past a day": (pa.time64("ns"), [0, DAY_MS * 10**6, -1, 5, 2], [DAY_MS * 10**6, 0, -(2**62), -5,
                                                                                        2], shown),
    "decimal128 wider than its precision": (pa.decimal128(3, 1), [1234567, 5, -99999, 10**30, 9],
                                            [1234568, 50, -999990, -(10**30), 9], shown),
    "decimal256 wider than its precision": (pa.decimal256(2, 0), [10**70, 100, 1], [10**70 + 1, 1000, 1], shown),
}


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name", list(VALUE_CASES))
def test_values_outside_the_usual_range_are_diffed(name, threads):
    arrow_type, old, new, display = VALUE_CASES[name]
    ids = list(range(len(old)))
    left = pa.table({"id": ids, "v": raw(arrow_type, old)})
    right = pa.table({"id": ids, "v": raw(arrow_type, new)})
    changed = varnel.diff_tables(left, right, key=["id"], threads=threads).cells_changed().to_pyarrow()
    expected = [(a, b) for a, b, x, y in zip(display(left["v"].chunk(0)), display(right["v"].chunk(0)), old, new)
                if x != y]
    assert list(zip(changed["old_value"].to_pylist(), changed["new_value"].to_pylist())) == expected
    assert len(expected) == sum(x != y for x, y in zip(old, new)) > 0
    assert len(set(display(left["v"].chunk(0)))) == len(set(old))  # the texts tell every value apart


MS, US, NS = pa.time32("ms"), pa.time64("us"), pa.time64("ns")
OUT_OF_RANGE_FORMS = {
    # left type, right type, left value, right value: the old and the new text. A column whose two
    # sides hold times or timestamps of different units names the unit of an out-of-range value;
    # a column of one unit shows Arrow's text.
    "times of one unit": (pa.time32("s"), pa.time32("s"), -5, -7,
                          "<value out of range: -5>", "<value out of range: -7>"),
    "time32 ms against time64 us": (MS, US, -5, -5, "<value out of range: -5 ms>", "<value out of range: -5 us>"),
    "time64 us against ns, one in the day": (US, NS, 2**40, 2**40, "<value out of range: 1099511627776 us>",
                                             "00:18:19.511627776"),
    "a dictionary of times against times": (pa.dictionary(pa.int8(), MS), pa.time32("s"), -5, -5,
                                            "<value out of range: -5 ms>", "<value out of range: -5 s>"),
    "timestamps s against ms": (pa.timestamp("s"), pa.timestamp("ms"), 2**62, -(2**62),
                                "<value out of range: 4611686018427387904 s>",
                                "<value out of range: -4611686018427387904 ms>"),
    "zoned timestamps us against ns": (pa.timestamp("us", "UTC"), pa.timestamp("ns", "UTC"), 2**62, 2**62,
                                       "<value out of range: 4611686018427387904 us>", "2116-02-20 23:53:38.427387904Z"),
    "zoned timestamps of one unit": (pa.timestamp("s", "UTC"), pa.timestamp("s", "UTC"), 2**62, 2**61,
                                     "<value out of range: 4611686018427387904>",
                                     "<value out of range: 2305843009213693952>"),
    "date32 against date64": (pa.date32(), pa.date64(), 2**31 - 1, 2**62,
                              "<value out of range: 2147483647>", "<value out of range: 4611686018427387904>"),
}


def stored_column(arrow_type, value, rows):
    if pa.types.is_dictionary(arrow_type):
        return pa.DictionaryArray.from_arrays(pa.array([0] * rows, arrow_type.index_type),
                                              raw(arrow_type.value_type, [value]))
    return raw(arrow_type, [value] * rows)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name", list(OUT_OF_RANGE_FORMS))
def test_a_column_shows_its_values_in_one_form_in_every_member(name, threads):
    left_type, right_type, left_value, right_value, old_text, new_text = OUT_OF_RANGE_FORMS[name]
    # id 0 removed, id 1 changed, id 2 added.
    left = pa.table({"id": [0, 1], "t": stored_column(left_type, left_value, 2)})
    right = pa.table({"id": [1, 2], "t": stored_column(right_type, right_value, 2)})
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)

    def zone(arrow_type):
        return f"[{arrow_type.tz}]" if pa.types.is_timestamp(arrow_type) and arrow_type.tz else ""

    cell = {"change": "value_changed", "column": "t", "id": "1", "old_value": old_text + zone(left_type),
            "new_value": new_text + zone(right_type)}
    assert result.cells_changed().to_pyarrow().to_pylist() == [{**cell, "id": 1}]
    document = json.loads(result.to_json())
    assert document["cells_changed"] == [cell]
    assert document["rows_removed"] == [{"id": "0", "t": old_text}]
    assert document["rows_added"] == [{"id": "2", "t": new_text}]
