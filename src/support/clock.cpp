/*
 * Supplies the current time, which tests can replace, and converts time points to Unix
 * milliseconds and to and from RFC 3339 text. system_now reads a process-wide override under a
 * mutex and falls back to the system clock when none is set. Formatting gives UTC, and parsing
 * applies the written offset, so both sides deal in the same time points.
 */
#include "support/clock.h"

#include <cstdio>
#include <mutex>

namespace support {
namespace {

std::mutex &clock_mutex() {
  static auto *mutex = new std::mutex;  // never destroyed: usable during static destruction
  return *mutex;
}

std::function<SystemTimePoint()> &clock_override() {
  static auto *clock = new std::function<SystemTimePoint()>;
  return *clock;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, since it indexes the table; parse_rfc3339 tests that first.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string format_utc(SystemTimePoint time, bool with_millis) {
  using namespace std::chrono;
  // floor rounds towards the past, also before the epoch: one millisecond before it falls on day
  // -1 and prints as 1969-12-31T23:59:59.999Z, where truncation would give a negative time of day.
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock{ms - day};
  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  if (with_millis) {
    std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(clock.subseconds().count()));
  } else {
    std::snprintf(buffer + length, sizeof buffer - length, "Z");
  }
  return buffer;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int &value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

SystemTimePoint system_now() {
  // An override runs with the mutex held, so it must not call system_now or set_clock_for_tests
  // itself: the mutex is not recursive.
  std::lock_guard lock(clock_mutex());
  auto &clock = clock_override();
  return clock ? clock() : std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<SystemTimePoint()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

void reset_clock() { set_clock_for_tests(nullptr); }

std::optional<std::int64_t> unix_ms(SystemTimePoint time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string rfc3339_utc(SystemTimePoint time) { return format_utc(time, true); }

std::string rfc3339_utc_seconds(SystemTimePoint time) { return format_utc(time, false); }

std::optional<SystemTimePoint> parse_rfc3339(std::string_view text) {
  // full-date "T" partial-time [.frac] ("Z" / ("+"|"-") hh ":" mm); "t", "z" and a space are
  // accepted in place of "T" and "Z" as RFC 3339 allows.
  int year, month, day, hour, minute, second;
  // 20 characters is the shortest full form, as in 2024-01-01T00:00:00Z. Testing the size early
  // keeps the fixed positions below within the text.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day))
    return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    // The first digit is worth 100000000 ns and each further one a tenth of the one before: .25
    // gives 200000000 + 50000000. After nine digits scale is 0, and the rest are read but ignored.
    std::int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale > 0) nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below to reach UTC: 12:00 with +02:00 gives 120 minutes and thus
    // 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                 std::chrono::day{static_cast<unsigned>(day)}};
  auto point = date + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
  return time_point_cast<system_clock::duration>(point + nanoseconds{nanos});
}

bool is_rfc3339(std::string_view text) { return parse_rfc3339(text).has_value(); }

}  // namespace support
