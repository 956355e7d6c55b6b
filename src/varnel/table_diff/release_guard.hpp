// Producer callbacks that leave the interpreter's pending exception alone.
//
// When an import fails, the binding sets the Python exception first and lets the producer's structs
// go afterwards, as their owners unwind. A release callback written in Python (with ctypes, for
// one) runs while that exception is pending and may clear it, leaving a failed call without an
// exception. Each struct taken from a producer is therefore wrapped in place: the wrapper moves the
// producer's struct aside and its release runs the producer's with the pending exception set
// aside and put back afterwards. A stream's arrays and schemas are wrapped as the stream hands them
// out. The wrappers change nothing else: buffers, children and dictionaries stay the producer's.
#pragma once

#include <arrow/c/abi.h>

namespace varnel::table_diff {

// Each replaces the struct by a wrapper around it; a released struct is left as it is.
void guard_release(ArrowArray* array);
void guard_release(ArrowSchema* schema);
void guard_release(ArrowArrayStream* stream);

}  // namespace varnel::table_diff
