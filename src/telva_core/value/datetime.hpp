// Python-compatible date and time records, their place in absolute time, and the exact texts of
// Python's isoformat() and str().
//
// Dates are proleptic Gregorian, years 1 to 9999; offsets are fixed UTC offsets in whole seconds,
// strictly between -86400 and 86400. The Python conversion enforces every range before it builds a
// record, so the operations here assume valid records and cannot fail (except where they return
// nothing by design). A naive DateTime counts as UTC wherever an instant is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace telva_core::datetime {

// Day number of 1970-01-01 counted from 0001-01-01 (day 0).
inline constexpr std::int64_t kUnixEpochDay = 719162;
// Day number of 9999-12-31.
inline constexpr std::int64_t kMaxDay = 3652058;

struct Date {
  std::int32_t year = 1;   // 1 to 9999
  std::uint8_t month = 1;  // 1 to 12
  std::uint8_t day = 1;    // 1 to the length of the month

  // The date, or nothing when the three do not form a date of years 1 to 9999.
  static std::optional<Date> make(std::int32_t year, std::int32_t month, std::int32_t day) noexcept;
  // Days since 0001-01-01 (day 0); Python's date.toordinal() minus one.
  std::int64_t day_number() const noexcept;
  // Inverse of day_number for 0 <= day <= kMaxDay.
  static Date from_day_number(std::int64_t day) noexcept;

  friend bool operator==(const Date&, const Date&) = default;
};

struct DateTime {
  Date date;
  std::uint8_t hour = 0;                   // 0 to 23
  std::uint8_t minute = 0;                 // 0 to 59
  std::uint8_t second = 0;                 // 0 to 59
  std::uint32_t microsecond = 0;           // 0 to 999999
  std::optional<std::int32_t> utc_offset;  // seconds; absent for a naive value

  // Microseconds since 1970-01-01T00:00:00 UTC (a naive value read as UTC). Every valid record
  // fits.
  std::int64_t instant() const noexcept;
  // The aware value at offset 0 for the same instant, or nothing when its UTC date falls outside
  // 0001-01-01 to 9999-12-31. A naive input gives an aware result too.
  std::optional<DateTime> to_utc() const noexcept;
  // isoformat() with sep 'T', str() with sep ' '.
  std::string rendered(char sep) const;

  // Field-wise identity (naivety and offset included); the value equality lives in value::Value.
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  std::optional<std::int32_t> utc_offset;

  // Python's isoformat() and str() of a time (they are the same text).
  std::string rendered() const;

  friend bool operator==(const Time&, const Time&) = default;
};

struct TimeDelta {
  // days * 86400 + seconds of Python's normalised timedelta: days within +-999999999, seconds
  // 0 to 86399.
  std::int64_t total_seconds = 0;
  std::uint32_t microseconds = 0;  // 0 to 999999

  // Python's str() of the timedelta ("-1 day, 23:59:59.999999").
  std::string python_str() const;

  friend bool operator==(const TimeDelta&, const TimeDelta&) = default;
};

// Appends the date text: year in at least four digits, month and day in two ("0005-01-01").
void render_date(std::string& out, const Date& date);
// Appends the time part of an isoformat() text: "03:04:05", ".000007" when microsecond is not 0,
// then the offset ("+05:30", "-00:00:01") when present.
void render_time_fields(std::string& out, std::uint8_t hour, std::uint8_t minute,
                        std::uint8_t second, std::uint32_t microsecond,
                        std::optional<std::int32_t> utc_offset);

// Equality of two times: both aware by their UTC clock value (offsets may differ), both naive by
// the wall time, one of each never equal.
bool times_equal(const Time& a, const Time& b) noexcept;

}  // namespace telva_core::datetime
