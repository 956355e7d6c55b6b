// Leaves of the Python-to-value conversion: integers of any size and the datetime family.
//
// Date and time fields are read by attribute name (not from the objects' storage), so subclasses
// that override them are read through their overrides; every field is then checked against the
// ranges the value model holds, since such overrides can return anything.
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "varnel/convert/py_objects.hpp"
#include "varnel/convert/scalars.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::convert {

using runtime::PyRef;
using runtime::PythonError;

namespace value = telva_core::value;
namespace dt = telva_core::datetime;

namespace {

// Reads an integer attribute through the interpreter's index conversion. The interpreter's own
// errors (missing attribute, not an integer, beyond 64 bits) pass through unchanged.
bool read_i64(PyObject* object, PyObject* name, std::int64_t& out) {
  PyRef attribute = PyRef::steal(PyObject_GetAttr(object, name));
  if (!attribute) return false;
  long long v = PyLong_AsLongLong(attribute.get());
  // -1 is both a legal field value and the call's error marker, so only a pending exception tells
  // them apart. A UTC offset of minus five hours, for instance, has days == -1 and must be read as
  // a success.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Reads an integer attribute that must fit [lo, hi] (the width the value model stores it in).
bool read_ranged(PyObject* object, PyObject* name, std::int64_t lo, std::int64_t hi,
                 std::int64_t& out) {
  if (!read_i64(object, name, out)) return false;
  // `out` already holds the rejected number here, so callers may use it only after a true result.
  if (out < lo || out > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  return true;
}

// These bounds are the widths of the storage types, not clock or calendar limits: an hour of 256
// stops in read_ranged with an OverflowError, while an hour of 24 gets through and is left to
// clock_in_range, whose callers raise a ValueError naming the path.
constexpr std::int64_t kU8Max = 255;
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Clock fields narrowed to their storage widths. Until clock_in_range has accepted them they may
// still be impossible times, such as hour 200.
struct ClockFields {
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint32_t microsecond;
};

bool read_clock(PyObject* object, const PyCache& cache, ClockFields& out) {
  std::int64_t hour, minute, second, microsecond;
  // Reading stops at the first field that fails, so that field's error stays set and no further
  // attribute code runs on top of it.
  if (!read_ranged(object, cache.str_hour, 0, kU8Max, hour) ||
      !read_ranged(object, cache.str_minute, 0, kU8Max, minute) ||
      !read_ranged(object, cache.str_second, 0, kU8Max, second) ||
      !read_ranged(object, cache.str_microsecond, 0, kU32Max, microsecond)) {
    return false;
  }
  // The casts lose nothing, because read_ranged has bounded each number to the type it is cast to.
  out = ClockFields{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                    static_cast<std::uint8_t>(second), static_cast<std::uint32_t>(microsecond)};
  return true;
}

// The fields are unsigned, so upper bounds are enough. An offset must be strictly shorter than a
// day either way: 86399 passes and 86400 does not. A naive object has no offset to check.
bool clock_in_range(const ClockFields& c, const std::optional<std::int32_t>& offset) {
  return c.microsecond < 1000000 && c.second < 60 && c.minute < 60 && c.hour < 24 &&
         (!offset || (*offset > -86400 && *offset < 86400));
}

// The UTC offset in whole seconds; nothing in `out` for a naive object. False with the error set.
bool utc_offset_seconds(PyObject* object, const char* kind, const PathView& path,
                        const PyCache& cache, std::optional<std::int32_t>& out) {
  PyRef offset = PyRef::steal(PyObject_CallMethodObjArgs(object, cache.str_utcoffset, nullptr));
  if (!offset) return false;
  if (offset.get() == Py_None) {
    out.reset();
    return true;
  }
  std::int64_t days, seconds, microseconds;
  if (!read_i64(offset.get(), cache.str_days, days) ||
      !read_i64(offset.get(), cache.str_seconds, seconds) ||
      !read_i64(offset.get(), cache.str_microseconds, microseconds)) {
    return false;
  }
  // The fraction is refused rather than dropped: an offset of half a second has microseconds ==
  // 500000, which a whole number of seconds cannot hold.
  if (microseconds != 0) {
    runtime::raise_message(PyExc_ValueError,
                           "a tzinfo whose utcoffset() is not a whole number of seconds is not "
                           "supported (at " +
                               path.text() + "); telva stores a " + kind +
                               "'s UTC offset in seconds");
    return false;
  }
  // days and seconds can each be any 64-bit number, so the product could overflow 64 bits; the
  // wider type keeps the range check below meaningful. For minus five hours, days is -1 and
  // seconds is 68400, giving -86400 + 68400 = -18000.
  __int128 total = static_cast<__int128>(days) * 86400 + seconds;
  // This only makes the cast to 32 bits lossless. The tighter limit of one day comes later, in
  // clock_in_range.
  if (total < kI32Min || total > kI32Max) {
    set_out_of_range_error(kind, path);
    return false;
  }
  out = static_cast<std::int32_t>(total);
  return true;
}

// Reads an int outside the 64-bit ranges through the int type's own methods, so that overrides
// in a subclass cannot change what is read.
std::optional<value::Value> big_int_to_value(PyObject* object, const PyCache& cache) {
  PyRef bits = PyRef::steal(PyObject_CallFunctionObjArgs(cache.int_bit_length, object, nullptr));
  if (!bits) return std::nullopt;
  unsigned long long n = PyLong_AsUnsignedLongLong(bits.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // The added byte leaves room for the sign bit. 2**64 has 65 bits and gets 65 / 8 + 1 = 9 bytes;
  // 2**71 has 72 bits and gets 10, since 9 signed bytes end at 2**71 - 1.
  PyRef length = PyRef::steal(PyLong_FromUnsignedLongLong(n / 8 + 1));
  if (!length) return std::nullopt;
  PyRef args = PyRef::steal(PyTuple_Pack(3, object, length.get(), cache.str_little));
  if (!args) return std::nullopt;
  PyRef bytes = PyRef::steal(PyObject_Call(cache.int_to_bytes, args.get(), cache.signed_kwargs));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  // The span points into the buffer owned by `bytes`, which must therefore stay alive until the
  // BigInt has been built.
  auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                            static_cast<std::size_t>(size));
  return value::Value::from_bigint(telva_core::bigint::BigInt::from_signed_le_bytes(span));
}

}  // namespace

void set_out_of_range_error(std::string_view kind, const PathView& path) {
  runtime::raise_message(PyExc_ValueError, std::string(kind) + " at " + path.text() +
                                               " is out of range for telva's internal value model");
}

// Tries the narrowest form first: 2**63 - 1 becomes an i64, 2**63 a u64 and 2**64 a big integer.
// Numbers below -2**63 report a negative overflow and go straight to the big form.
std::optional<value::Value> int_to_value(PyObject* object, const PathView& path) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return value::Value::from_i64(v);
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(object);
    // 2**64 - 1 equals the error marker, so without the look at the pending exception that valid
    // number would be taken for a failure.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return value::Value::from_u64(u);
    }
    // The failed u64 attempt left an OverflowError pending; it has to go before big_int_to_value
    // calls into the interpreter again.
    PyErr_Clear();
  }
  const PyCache* cache = py_cache();
  std::optional<value::Value> big;
  if (cache != nullptr) big = big_int_to_value(object, *cache);
  if (big) return big;
  // Whatever went wrong is taken out of the interpreter and its text put into a ValueError that
  // names the path.
  PythonError error = PythonError::fetch();
  runtime::raise_message(PyExc_ValueError, "could not read a large integer at " + path.text() +
                                               ": " + error_display(error.value()));
  return std::nullopt;
}

std::optional<dt::Date> date_fields(PyObject* object, const PathView& path) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return std::nullopt;
  std::int64_t year, month, day;
  if (!read_ranged(object, cache->str_year, kI32Min, kI32Max, year) ||
      !read_ranged(object, cache->str_month, 0, kU8Max, month) ||
      !read_ranged(object, cache->str_day, 0, kU8Max, day)) {
    return std::nullopt;
  }
  // Only the widths are checked so far; whether the three numbers form a date the model accepts is
  // decided by make, and a refusal becomes a ValueError with the path.
  std::optional<dt::Date> date =
      dt::Date::make(static_cast<std::int32_t>(year), static_cast<std::int32_t>(month),
                     static_cast<std::int32_t>(day));
  if (!date) set_out_of_range_error("date", path);
  return date;
}

std::optional<value::Value> datetime_to_value(PyObject* object, const PathView& path,
                                              std::optional<telva_core::SharedText> subclass) {
  std::optional<dt::Date> date = date_fields(object, path);
  if (!date) return std::nullopt;
  // Needs no null check, because date_fields has already returned nothing if the cache was
  // unavailable.
  const PyCache* cache = py_cache();
  ClockFields clock;
  if (!read_clock(object, *cache, clock)) return std::nullopt;
  std::optional<std::int32_t> offset;
  if (!utc_offset_seconds(object, "datetime", path, *cache, offset)) return std::nullopt;
  // One check covers both the clock and the offset, so it has to wait until both are read.
  if (!clock_in_range(clock, offset)) {
    set_out_of_range_error("datetime", path);
    return std::nullopt;
  }
  dt::DateTime record{*date, clock.hour, clock.minute, clock.second, clock.microsecond, offset};
  return value::Value::datetime(record, std::move(subclass));
}

std::optional<value::Value> time_to_value(PyObject* object, const PathView& path,
                                          std::optional<telva_core::SharedText> subclass) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return std::nullopt;
  ClockFields clock;
  if (!read_clock(object, *cache, clock)) return std::nullopt;
  std::optional<std::int32_t> offset;
  if (!utc_offset_seconds(object, "time", path, *cache, offset)) return std::nullopt;
  if (!clock_in_range(clock, offset)) {
    set_out_of_range_error("time", path);
    return std::nullopt;
  }
  dt::Time record{clock.hour, clock.minute, clock.second, clock.microsecond, offset};
  return value::Value::time(record, std::move(subclass));
}

std::optional<value::Value> timedelta_to_value(PyObject* object, const PathView& path,
                                               std::optional<telva_core::SharedText> subclass) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return std::nullopt;
  std::int64_t days, seconds, microseconds;
  // Read without width limits, so any 64-bit number outside the ranges below gets the ValueError
  // with the path instead of read_ranged's OverflowError.
  if (!read_i64(object, cache->str_days, days) || !read_i64(object, cache->str_seconds, seconds) ||
      !read_i64(object, cache->str_microseconds, microseconds)) {
    return std::nullopt;
  }
  // Expects the normalised form, where only days carries the sign. The limit on days also keeps
  // the multiplication below far inside 64 bits.
  if (days < -999999999 || days > 999999999 || seconds < 0 || seconds > 86399 || microseconds < 0 ||
      microseconds > 999999) {
    set_out_of_range_error("timedelta", path);
    return std::nullopt;
  }
  // The microseconds always count upwards from the whole seconds: minus half a second arrives as
  // days -1, seconds 86399, microseconds 500000 and is stored as -1 second plus 500000
  // microseconds.
  dt::TimeDelta record{days * 86400 + seconds, static_cast<std::uint32_t>(microseconds)};
  return value::Value::timedelta(record, std::move(subclass));
}

}  // namespace varnel::convert
