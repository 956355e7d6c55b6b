// Leaves of the Python-to-value conversion: integers of any size and the datetime family. Each
// returns nothing with the Python error set on failure.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "telva_core/value/datetime.hpp"
#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/path_view.hpp"

namespace varnel::convert {

std::optional<telva_core::value::Value> int_to_value(PyObject* object, const PathView& path);
std::optional<telva_core::datetime::Date> date_fields(PyObject* object, const PathView& path);
std::optional<telva_core::value::Value> datetime_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);
std::optional<telva_core::value::Value> time_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);
std::optional<telva_core::value::Value> timedelta_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);

// Sets the ValueError of a value outside the model's ranges.
void set_out_of_range_error(std::string_view kind, const PathView& path);

}  // namespace varnel::convert
