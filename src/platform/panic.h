// Panics: the process's last word on a failure it cannot carry on from. Hooks run in the
// panicking thread, newest first; each hook decides itself whether to call the one before it.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace platform {

struct PanicInfo {
  std::string_view message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo &)>;

// Installs `hook` and returns the hook installed before it (the default one prints
// "panicked at FILE:LINE: MESSAGE" to standard error). Thread-safe.
PanicHook take_panic_hook_and_install(PanicHook hook);

// Runs the installed hook without ending the process: for backends that report a failure as a
// panic but let the test that drives them go on.
void report_panic(std::string_view message, std::source_location location = std::source_location::current());

// Runs the installed hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace platform
