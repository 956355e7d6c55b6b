/*
 * Checks dates, datetimes, times and time deltas against a fixture whose lines start with a tag
 * naming the record type, then pins calendar validity and time equality by hand. The oracle test
 * reads the numeric fields from the front of a line and takes the expected texts from what is
 * left, so the order of the reads has to follow the fixture's layout. Offsets are seconds east of
 * UTC, and a missing offset marks a naive value.
 */
#include "telva_core/value/datetime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace telva_core::datetime {
namespace {

// "N" stands for no offset, which must stay distinct from "0", an aware value at UTC.
std::optional<std::int32_t> parse_offset(const std::string& text) {
  if (text == "N") return std::nullopt;
  return std::stoi(text);
}

// Splits "a | b | c" into its trimmed parts.
std::vector<std::string> split_bars(const std::string& rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs once more after the last bar to take the tail, so text without a bar comes back as a
  // single part. "a | b" gives "a" with the bar at 1, then start moves to 4 and "b" follows.
  while (true) {
    const std::size_t bar = rest.find(" | ", start);
    parts.push_back(rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  return parts;
}

// Call this after the leading fields have been extracted. Skipping whitespace first removes the
// blank left behind by the last extraction.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

TEST(DateTimeOracle, MatchesPythonDatetimeModule) {
  // One counter per tag, in the order D, T, M, R.
  int seen[4] = {0, 0, 0, 0};
  for (const std::string& line : varnel_test::fixture_lines("datetime_oracle.txt")) {
    std::istringstream f(line);
    std::string tag;
    f >> tag;
    if (tag == "D") {
      int y, m, d;
      std::int64_t day;
      std::string iso;
      f >> y >> m >> d >> day >> iso;
      const auto date = Date::make(y, m, d);
      ASSERT_TRUE(date.has_value()) << line;
      ASSERT_EQ(date->day_number(), day) << line;
      // Going back from the day number to the date shows that the two conversions are inverses.
      ASSERT_EQ(Date::from_day_number(day), *date) << line;
      std::string text;
      render_date(text, *date);
      ASSERT_EQ(text, iso);
      ++seen[0];
    } else if (tag == "T") {
      int y, mo, d, h, mi, s;
      std::uint32_t us;
      std::string offset;
      std::int64_t instant;
      f >> y >> mo >> d >> h >> mi >> s >> us >> offset >> instant;
      const auto parts = split_bars(rest_of(f));
      ASSERT_EQ(parts.size(), 3u) << line;
      DateTime dt;
      dt.date = *Date::make(y, mo, d);
      // The clock fields are read as int and narrowed here, since extracting straight into a
      // std::uint8_t would take one character instead of a number.
      dt.hour = static_cast<std::uint8_t>(h);
      dt.minute = static_cast<std::uint8_t>(mi);
      dt.second = static_cast<std::uint8_t>(s);
      dt.microsecond = us;
      dt.utc_offset = parse_offset(offset);
      ASSERT_EQ(dt.instant(), instant) << line;
      ASSERT_EQ(dt.rendered('T'), parts[0]);
      ASSERT_EQ(dt.rendered(' '), parts[1]);
      const auto utc = dt.to_utc();
      // "NONE" marks datetimes that have no UTC form. Where there is one, its text must match and
      // it must still name the same instant.
      if (parts[2] == "NONE") {
        ASSERT_FALSE(utc.has_value()) << line;
      } else {
        ASSERT_TRUE(utc.has_value()) << line;
        ASSERT_EQ(utc->rendered('T'), parts[2]) << line;
        ASSERT_EQ(utc->instant(), instant) << line;
      }
      ++seen[1];
    } else if (tag == "M") {
      int h, mi, s;
      std::uint32_t us;
      std::string offset;
      f >> h >> mi >> s >> us >> offset;
      const auto parts = split_bars(rest_of(f));
      Time t{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
             static_cast<std::uint8_t>(s), us, parse_offset(offset)};
      ASSERT_EQ(t.rendered(), parts[0]);
      ASSERT_EQ(t.rendered(), parts[1]);
      ++seen[2];
    } else if (tag == "R") {
      TimeDelta td;
      f >> td.total_seconds >> td.microseconds;
      // The rest of the line is taken whole because Python's text can contain blanks, as in "1
      // day, 0:00:00".
      ASSERT_EQ(td.python_str(), rest_of(f)) << line;
      ++seen[3];
    }
  }
  // A tag that is missing or rare in the fixture fails here, as its branch would otherwise pass
  // unexercised.
  for (int n : seen) EXPECT_GT(n, 1000);
}

TEST(Date, MakeRejectsWhatIsNotACalendarDate) {
  struct Case {
    int y, m, d;
    bool valid;
  };
  // The table covers the leap rule (2000 divides by 400 and is a leap year, 1900 divides by 100
  // but not by 400 and is not), both ends of the year range 1 to 9999, and zero or negative parts.
  const Case cases[] = {
      {2024, 2, 29, true},   {2000, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false},
      {2024, 4, 31, false},  {2024, 1, 0, false},  {2024, 0, 1, false},  {2024, 13, 1, false},
      {0, 1, 1, false},      {10000, 1, 1, false}, {1, 1, 1, true},      {9999, 12, 31, true},
      {2024, 12, 32, false}, {2024, 1, -1, false}, {-5, 1, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date::make(c.y, c.m, c.d).has_value(), c.valid) << c.y << "-" << c.m << "-" << c.d;
  }
}

// Aware times are compared after subtracting the offset: 13:00 at 3600 seconds is 12:00 UTC. A
// naive time equals no aware one, even when the clock fields agree.
TEST(Time, EqualityComparesAwareTimesByUtcClock) {
  const Time naive_noon{12, 0, 0, 0, std::nullopt};
  const Time utc_noon{12, 0, 0, 0, 0};
  const Time one_pm_plus1{13, 0, 0, 0, 3600};
  const Time naive_one_pm{13, 0, 0, 0, std::nullopt};
  EXPECT_TRUE(times_equal(utc_noon, one_pm_plus1));
  EXPECT_FALSE(times_equal(naive_noon, utc_noon));
  EXPECT_FALSE(times_equal(naive_noon, naive_one_pm));
  EXPECT_TRUE(times_equal(naive_noon, Time{12, 0, 0, 0, std::nullopt}));
  // No wrap-around at midnight: 00:30 at +01:00 is not 23:30 at +00:00.
  EXPECT_FALSE(times_equal(Time{0, 30, 0, 0, 3600}, Time{23, 30, 0, 0, 0}));
  EXPECT_FALSE(times_equal(Time{12, 0, 0, 1, 0}, utc_noon));
}

}  // namespace
}  // namespace telva_core::datetime
