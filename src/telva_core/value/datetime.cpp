/*
 * Converts between calendar fields and counts of days or microseconds, and writes the texts of
 * dates, times and durations. Date::day_number and Date::from_day_number are the bridge: instants
 * and UTC conversion turn a date into a day number, do plain integer arithmetic with the clock
 * time and offset, and to_utc turns the result back into fields. The render functions append to a
 * string the caller owns, so a date and a time can be joined in one buffer. Apart from Date::make,
 * the code relies on its fields being in range already.
 */
#include "telva_core/value/datetime.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace telva_core::datetime {

namespace {

// Index 0 is padding, so both tables are indexed directly by a month from 1 to 12. They hold
// common-year figures; callers add the leap day.
constexpr std::array<int, 13> kDaysInMonth = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::array<int, 13> kDaysBeforeMonth = {0,   0,   31,  59,  90,  120, 151,
                                                  181, 212, 243, 273, 304, 334};
// 400 * 365 days plus 97 leap days. The 100-year count has 24 leap days, as its closing century
// year is taken as common, and the 4-year count has one.
constexpr std::int64_t kDaysIn400Years = 146097;
constexpr std::int64_t kDaysIn100Years = 36524;
constexpr std::int64_t kDaysIn4Years = 1461;
constexpr std::int64_t kMicrosPerDay = 86400000000;

bool is_leap(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(std::int64_t year, int month) noexcept {
  return month == 2 && is_leap(year) ? 29 : kDaysInMonth[month];
}

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  // C++ division truncates toward zero, so a negative inexact quotient is one too high: -1 / 86400
  // gives 0 and is corrected to -1.
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// The width is a minimum, so longer numbers are not cut. The buffer holds any 64-bit value at the
// small widths used here.
void append_padded(std::string& out, std::int64_t v, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

std::int64_t seconds_of_day(std::uint8_t hour, std::uint8_t minute, std::uint8_t second) noexcept {
  return std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

}  // namespace

std::optional<Date> Date::make(std::int32_t year, std::int32_t month, std::int32_t day) noexcept {
  // The month must be checked before days_in_month uses it as a table index.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > days_in_month(year, month)) return std::nullopt;
  return Date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

// Counts the days of the complete years before this one, then those of the complete months. For
// 1970-01-01, y is 1969 and 718685 + 492 - 19 + 4 gives 719162, which is kUnixEpochDay.
std::int64_t Date::day_number() const noexcept {
  const std::int64_t y = std::int64_t{year} - 1;
  std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  days += kDaysBeforeMonth[month] + (month > 2 && is_leap(year) ? 1 : 0);
  return days + day - 1;
}

Date Date::from_day_number(std::int64_t n) noexcept {
  // Peel off whole 400-, 100-, 4- and 1-year cycles; the last day of a 4- or 400-year cycle shows
  // up as a count of 4 and is December 31 of the year before.
  const std::int64_t n400 = n / kDaysIn400Years;
  n %= kDaysIn400Years;
  const std::int64_t n100 = n / kDaysIn100Years;
  n %= kDaysIn100Years;
  const std::int64_t n4 = n / kDaysIn4Years;
  n %= kDaysIn4Years;
  const std::int64_t n1 = n / 365;
  n %= 365;
  std::int64_t year = n400 * 400 + 1 + n100 * 100 + n4 * 4 + n1;
  // Day 1460 gives n1 = 4 and a year of 5, but it is the 366th day of year 4, hence the step back.
  if (n1 == 4 || n100 == 4) {
    return Date{static_cast<std::int32_t>(year - 1), 12, 31};
  }
  // The fourth year of a 4-year cycle is leap, unless that cycle is the last of its century (n4 is
  // 24); then only the fourth century's closing year is.
  const bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
  // The estimate is either right or one month too high, and the check below corrects it. Day 59 of
  // a leap year gives month 3 with 60 days before it; stepping back leaves month 2 with 31, so the
  // date is February 29.
  int month = static_cast<int>((n + 50) >> 5);
  std::int64_t preceding = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
  if (preceding > n) {
    --month;
    preceding -= month == 2 && leap ? 29 : kDaysInMonth[month];
  }
  n -= preceding;
  return Date{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
              static_cast<std::uint8_t>(n + 1)};
}

std::int64_t DateTime::instant() const noexcept {
  const std::int64_t offset = utc_offset.value_or(0);
  // The offset is subtracted because local time is UTC plus offset: 1970-01-01 05:30 at +05:30
  // (19800 seconds) is instant 0.
  const std::int64_t seconds =
      (date.day_number() - kUnixEpochDay) * 86400 + seconds_of_day(hour, minute, second) - offset;
  return seconds * 1000000 + microsecond;
}

std::optional<DateTime> DateTime::to_utc() const noexcept {
  const std::int64_t offset = utc_offset.value_or(0);
  // Counted from 0001-01-01 rather than 1970, so the quotient below is directly a day number.
  const std::int64_t u =
      (date.day_number() * 86400 + seconds_of_day(hour, minute, second) - offset) * 1000000 +
      microsecond;
  // Flooring keeps the remainder within 0 and one day. Midnight of 0001-01-01 at +01:00 gives day
  // -1 and is rejected; truncation would give day 0 with a negative time.
  const std::int64_t d = floor_div(u, kMicrosPerDay);
  const std::int64_t r = u - d * kMicrosPerDay;
  if (d < 0 || d > kMaxDay) return std::nullopt;
  DateTime out;
  out.date = Date::from_day_number(d);
  out.hour = static_cast<std::uint8_t>(r / 3600000000);
  out.minute = static_cast<std::uint8_t>((r / 60000000) % 60);
  out.second = static_cast<std::uint8_t>((r / 1000000) % 60);
  out.microsecond = static_cast<std::uint32_t>(r % 1000000);
  out.utc_offset = 0;
  return out;
}

void render_date(std::string& out, const Date& date) {
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
}

void render_time_fields(std::string& out, std::uint8_t hour, std::uint8_t minute,
                        std::uint8_t second, std::uint32_t microsecond,
                        std::optional<std::int32_t> utc_offset) {
  append_padded(out, hour, 2);
  out.push_back(':');
  append_padded(out, minute, 2);
  out.push_back(':');
  append_padded(out, second, 2);
  if (microsecond != 0) {
    out.push_back('.');
    append_padded(out, microsecond, 6);
  }
  if (utc_offset.has_value()) {
    const std::int64_t s = *utc_offset;
    // The sign is written separately and the fields come from the magnitude, so an offset of -1
    // second keeps its minus sign though its hours and minutes are 0.
    const std::int64_t mag = s < 0 ? -s : s;
    out.push_back(s < 0 ? '-' : '+');
    append_padded(out, mag / 3600, 2);
    out.push_back(':');
    append_padded(out, (mag / 60) % 60, 2);
    if (mag % 60 != 0) {
      out.push_back(':');
      append_padded(out, mag % 60, 2);
    }
  }
}

std::string DateTime::rendered(char sep) const {
  std::string out;
  out.reserve(32);
  render_date(out, date);
  out.push_back(sep);
  render_time_fields(out, hour, minute, second, microsecond, utc_offset);
  return out;
}

std::string Time::rendered() const {
  std::string out;
  render_time_fields(out, hour, minute, second, microsecond, utc_offset);
  return out;
}

std::string TimeDelta::python_str() const {
  // Only the day count can be negative; the clock part is always 0 to 86399. A total of -3600
  // gives day -1 and 82800 seconds, written "-1 day, 23:00:00".
  const std::int64_t days = floor_div(total_seconds, 86400);
  const std::int64_t s = total_seconds - days * 86400;
  std::string out;
  if (days != 0) {
    out += std::to_string(days);
    out += (days == 1 || days == -1) ? " day, " : " days, ";
  }
  // Hours are not padded, unlike minutes and seconds: 3900 seconds is "1:05:00".
  out += std::to_string(s / 3600);
  out.push_back(':');
  append_padded(out, (s / 60) % 60, 2);
  out.push_back(':');
  append_padded(out, s % 60, 2);
  if (microseconds != 0) {
    out.push_back('.');
    append_padded(out, microseconds, 6);
  }
  return out;
}

bool times_equal(const Time& a, const Time& b) noexcept {
  if (a.utc_offset.has_value() != b.utc_offset.has_value()) return false;
  if (a.utc_offset.has_value()) {
    // The clock value is not wrapped to one day: 10:00 at +02:00 equals 08:00 at +00:00, but 23:00
    // at -02:00 counts as 25 hours and differs from 01:00 at +00:00.
    const auto clock = [](const Time& t) {
      return (seconds_of_day(t.hour, t.minute, t.second) - *t.utc_offset) * 1000000 + t.microsecond;
    };
    return clock(a) == clock(b);
  }
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.microsecond == b.microsecond;
}

}  // namespace telva_core::datetime
