/*
 * Keeps one process-wide panic hook behind a mutex: installing swaps it, reporting runs a copy,
 * and panic reports before it aborts.
 */
#include "platform/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

void default_hook(const PanicInfo &info) {
  std::fprintf(stderr, "panicked at %s:%u: %.*s\n", info.location.file_name(),
               static_cast<unsigned>(info.location.line()), static_cast<int>(info.message.size()), info.message.data());
}

std::mutex &hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

PanicHook &installed_hook() {
  static PanicHook hook = default_hook;
  return hook;
}

}  // namespace

PanicHook take_panic_hook_and_install(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(installed_hook());
  // An empty hook puts the default back, so report_panic has something to call.
  installed_hook() = hook ? std::move(hook) : PanicHook(default_hook);
  return previous;
}

void report_panic(std::string_view message, std::source_location location) {
  PanicHook hook;
  {
    // Just the copy is made under the lock: the mutex is not recursive, so a hook that installs
    // another would deadlock if run inside.
    std::lock_guard lock(hook_mutex());
    hook = installed_hook();
  }
  hook(PanicInfo{message, location});
}

void panic(std::string_view message, std::source_location location) {
  report_panic(message, location);
  std::abort();
}

}  // namespace platform
