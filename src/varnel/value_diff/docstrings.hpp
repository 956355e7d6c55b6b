// The user-facing documentation of the module's class and functions. The first line of each is
// the text signature CPython reads, followed by "--" and an empty line.
#pragma once

#include "telva_core/diff/options.hpp"
#include "varnel/runtime/worker.hpp"

namespace varnel::value_diff::docstrings {

// The texts spell out the default and the ceiling of max_depth; these keep them in step.
static_assert(telva_core::diff::options::DEFAULT_MAX_DEPTH == 512,
              "kVarnel says that None means 512");
// Changing the ceiling stops the build until the wording of kVarnel is changed too.
static_assert(runtime::kMaxDepthCeiling == 20000, "kVarnel names the ceiling 20000");

// CPython splits off the signature only when the text starts with the class's own name and an
// opening parenthesis, and the "--" line and the empty line follow; otherwise the whole string
// shows up as plain documentation. The literals are joined as they stand, so each line of the text
// needs its own newline escape. The defaults shown match what read_ignore_order and read_max_depth
// do: an absent ignore_order is false, and an absent max_depth is treated like None. Both the
// signature and the parameter sections must follow any change there.
inline constexpr const char* kVarnel =
    "Varnel(t1, t2, ignore_order=False, max_depth=None)\n"
    "--\n"
    "\n"
    "The structural difference between two Python values, computed natively.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from varnel import Varnel\n"
    "\n"
    "    diff = Varnel({\"a\": 1, \"b\": [1, 2]}, {\"a\": 2, \"b\": [1, 2, 3]})\n"
    "    if diff:\n"
    "        print(diff.to_json())\n"
    "\n"
    "Constructor\n"
    "-----------\n"
    "t1, t2\n"
    "    The two values to compare. Accepted are None, bool, int of any size, float, str\n"
    "    (lone surrogates included), dict, list, tuple, set, frozenset, datetime.datetime,\n"
    "    datetime.date, datetime.time, datetime.timedelta and subclasses of all of these.\n"
    "    Dict keys may be str, None, bool, int, float, datetime or date, or tuples of those;\n"
    "    set members may be None, bool, int, float, str, tuple, frozenset, datetime, date,\n"
    "    time or timedelta. Custom objects and enum members are compared by their attributes.\n"
    "    Both values are read up front, holding the interpreter lock throughout, into\n"
    "    varnel's own representation: no other Python thread runs meanwhile, and later\n"
    "    changes to them do not affect the result (save the value of a class attribute\n"
    "    shared by instances, read when the diff first compares it). A signal handler that\n"
    "    fires while they are read runs once the reading has stopped, and the reading then\n"
    "    starts over from the values as the handler left them. An unsupported object, dict\n"
    "    key or set member raises TypeError; a value outside what can be represented (such\n"
    "    as a datetime that cannot be normalised to UTC) raises ValueError; nesting deeper\n"
    "    than max_depth raises MaxDepthError.\n"
    "ignore_order : bool, default False\n"
    "    Compare lists and tuples without regard to the order or repetition of their items;\n"
    "    removed items are paired with added ones by a distance measure. Only a real bool\n"
    "    (or numpy's boolean scalar) is accepted.\n"
    "max_depth : int or None, default None\n"
    "    The deepest nesting level that is compared (the roots are level 0). None means 512.\n"
    "    A value above MAX_DEPTH_CEILING (20000) is refused with a plain ValueError before\n"
    "    anything is converted. Deep inputs are diffed on a worker thread with a large native\n"
    "    stack while the interpreter lock is released, so no accepted max_depth can overflow\n"
    "    the native stack; nesting past max_depth raises MaxDepthError instead.\n"
    "\n"
    "The object is immutable: to_dict() and to_json() return the report, repr() shows its\n"
    "JSON text, and the object is false exactly when no difference was found.\n"
    "\n"
    "Only these options are offered; there are no hooks, exclusions or custom comparators.";

// The dollar sign marks self as the bound parameter, so introspection of a bound method leaves it
// out and shows no parameters. The lossy forms listed here, such as arrays for tuples and sets,
// are what sets this text apart from kToDict, which promises the Python types back.
inline constexpr const char* kToJson =
    "to_json($self)\n"
    "--\n"
    "\n"
    "The report as compact JSON text.\n"
    "\n"
    "Tuples, sets and frozensets are written as arrays, dates, times and durations as their\n"
    "isoformat() and str() texts, and the two set categories as arrays of path strings. Set\n"
    "members come out in canonical order. A deeply nested report is serialised on the worker\n"
    "thread.";

// Unlike kToJson this names no worker thread: the promise about depth rests on the conversion
// being iterative, so a recursive one would make the last sentence untrue.
inline constexpr const char* kToDict =
    "to_dict($self)\n"
    "--\n"
    "\n"
    "The report as a Python dict.\n"
    "\n"
    "Tuples, sets, frozensets and datetimes are restored; type names stay strings; aware\n"
    "datetimes carry a fixed-offset datetime.timezone. The conversion back is iterative and\n"
    "safe at any depth on the calling thread.";

// The name before the parenthesis has to stay equal to the one in diff_json's method table entry
// for the signature to be recognised. The options are read before either text is parsed, so an
// invalid document passed with max_depth=20001 gets the ceiling's ValueError, not a parse error.
// The limit of 128 levels has no assertion beside it as 512 and 20000 do, so a change to the
// parser's limit must be carried over by hand.
inline constexpr const char* kDiffJson =
    "diff_json(a, b, ignore_order=False, max_depth=None)\n"
    "--\n"
    "\n"
    "Diff two JSON documents given as str and return the report as compact JSON text.\n"
    "\n"
    "The documents are parsed straight into varnel's own representation, without building\n"
    "Python objects for them. ignore_order and max_depth mean what they mean for Varnel.\n"
    "A text that is not one JSON value (optionally surrounded by white space), or that nests\n"
    "128 levels or more, raises ValueError.";

}  // namespace varnel::value_diff::docstrings
