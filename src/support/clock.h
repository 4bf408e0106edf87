// Wall-clock time and RFC 3339 text. The clock can be held still by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using SystemTimePoint = std::chrono::system_clock::time_point;

// The process's wall clock. `set_clock_for_tests` replaces it until `reset_clock`; safe from
// several threads.
SystemTimePoint system_now();
void set_clock_for_tests(std::function<SystemTimePoint()> clock);
void reset_clock();

// Milliseconds since the Unix epoch, or nullopt when the clock is before the epoch or out of
// the signed 64-bit range.
std::optional<std::int64_t> unix_ms(SystemTimePoint time);

// RFC 3339 UTC text with millisecond precision: "2026-01-02T03:04:05.678Z".
std::string rfc3339_utc(SystemTimePoint time);
// RFC 3339 UTC text with whole seconds: "2026-01-02T03:04:05Z".
std::string rfc3339_utc_seconds(SystemTimePoint time);
// True when `text` is a valid RFC 3339 date-time (any offset, optional fraction).
bool is_rfc3339(std::string_view text);
// Parses an RFC 3339 date-time into a time point.
std::optional<SystemTimePoint> parse_rfc3339(std::string_view text);

}  // namespace support
