// The panic record: one last "app.panic" line (level error, metadata {"line": N}, no message
// and no file name) written and flushed when the process dies abnormally, as far as that is
// safe in the state the process is in.
#pragma once

#include <source_location>
#include <string_view>

namespace diagnostics {

struct Host;

// Installs a std::terminate handler and handlers of the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) in front of those installed before, which still run afterwards, and chains
// the record into the window shell's panic hook through `host`. Idempotent: the first call wins.
void install_panic_hook(const Host &host);

// Ends the process abnormally with `message` on standard error, after the panic record with
// the caller's line number. Used where the shell gives up on a failed start.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace diagnostics
