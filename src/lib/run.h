// The process's start and end: `run` registers everything with the window shell, builds the
// generated context on its own thread, builds the application and runs its event loop. The
// set-up step builds AppState, the main window and its menu; the run-event handler governs the
// exit (held update, diagnostics hand-shake, clean-shutdown mark, last record) and takes the
// files and reopen requests the desktop sends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "diagnostics/session_log.h"
#include "lib/app_state.h"
#include "lib/dispatcher.h"
#include "platform/shell.h"

namespace lib {

// What a launch is built from. The defaults are the real application's; tests and tools
// replace the backend and may hold the log's waits short.
struct LaunchOptions {
  platform::AppFactory factory;
  std::function<platform::Context()> make_context;  // none: application_context
  std::function<Result<std::shared_ptr<AppState>>(std::filesystem::path data_dir, asio::any_io_executor executor)>
      make_state;  // none: AppState::make
  // The held update the exit path installs; none: the update manager of AppState.
  std::function<std::shared_ptr<struct ExitUpdate>(std::shared_ptr<AppState> state)> make_exit_update;
  diagnostics::Options log_options;
};

// The generated application context: the window "main" (page "index.html", title "Quorvel",
// 1180 x 760, at least 800 x 600, hidden at creation, without the system's title bar: the page
// draws the chrome), the deep-link scheme "quorvel", the
// updater key of the build and the production content security policy (lib/content_policy.h).
platform::Context application_context();

// Builds the context on a new thread with an 8 MiB stack and waits for it. None when building
// it threw (the caller ends the process with status 101). Panics with "unable to create thread
// with 8MiB stack" when the thread cannot be made.
std::optional<platform::Context> build_context_on_large_stack(const std::function<platform::Context()> &make);

// Registers, in this order: the "quorvel-cover" scheme, the set-up step, the window-event and
// menu-event handlers, single-instance hand-over, deep links, dialogs, opener, self-update and
// the command handler over `commands`.
platform::Builder make_builder(LaunchOptions options, std::shared_ptr<const CommandTable> commands);

// The run-event handler.
void on_run_event(platform::App &app, platform::RunEvent &event);

// Steps 1 to 9 of the start: the application, built but not running. An error is the text of
// the failure; a context that threw gives the text kContextPanicked.
platform::Expected<std::shared_ptr<platform::App>> build_application(LaunchOptions options);
inline constexpr const char *kContextPanicked = "the generated context panicked during creation";

// The whole process: never returns for a backend whose loop ends the process; otherwise the
// exit status. Status 101 when the context could not be built.
int run(LaunchOptions options);

// Exit-time installation of a held update, started at most once: while it runs every further
// exit request is held; after it the application's own exit request goes ahead.
struct ExitUpdate {
  std::function<bool()> is_ready;                   // a downloaded, verified package is held
  std::function<void(platform::App &app)> install;  // blocking; installs without a restart

  enum class Phase { Idle, Running, Done };
  // Idle: becomes Running and returns true (the caller starts the task). Otherwise false.
  bool begin();
  void end();
  Phase phase() const;

 private:
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Idle;
};

}  // namespace lib
