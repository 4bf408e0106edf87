// The window shell's facilities as the session log takes them (diagnostics::Host).
#pragma once

#include "diagnostics/host.h"
#include "platform/shell.h"

namespace lib {

// Managed state: the host the set-up step gave the session log, kept for the exit hand-shake
// and the diagnostics commands.
struct DiagnosticsHost {
  diagnostics::Host host;
};

// The host over `app`. `app` must outlive it (it lives until the process ends). Its save dialog
// blocks its caller until the user answers; never call it on the main thread.
diagnostics::Host make_diagnostics_host(platform::App &app);

// The host's `chain_panic_hook`: installs a window-shell panic hook that gives `record` the
// panic's source line, then runs the hook that was installed before it.
void chain_panic_hook(std::function<void(std::uint_least32_t line)> record);

}  // namespace lib
