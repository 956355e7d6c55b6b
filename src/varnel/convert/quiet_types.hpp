// Whether converting an object can run Python code of the program's own: a property or another
// descriptor written in Python, an overridden attribute lookup or dir(), a tzinfo's utcoffset().
//
// The conversion reuses what it found about an object only while no such code has run: that code
// may change any object, and the rules read every object anew each time they meet it. The answer
// leans to "it can": a type is quiet only when everything the routing and the attribute capture
// call on its instances is the interpreter's own C code.
#pragma once

#include <Python.h>

#include "varnel/convert/held.hpp"

namespace varnel::convert {

// Whether routing and capturing an instance of `type` (the refused-type tests, dir(), reading its
// attributes and its type's attributes) can run Python code: false only for a class of the `type`
// metaclass with the usual attribute lookup whose classes (builtin object and the datetime types
// aside) are Python classes holding no descriptor but functions, static and class methods and the
// slot and __dict__ descriptors, and defining neither __dir__ nor __class__. Asked once per type
// for the construction of `held`. Needs the interpreter lock; -1 with the error set when the type
// could not be read.
int type_may_run_code(PyTypeObject* type, Held& held);

// Whether reading the UTC offset of a datetime or time can run Python code: its tzinfo is neither
// none nor a datetime.timezone. -1 with the error set when the object could not be read.
int utc_offset_may_run_code(PyObject* object);

}  // namespace varnel::convert
