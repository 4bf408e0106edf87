// The main window's first appearance. The window is built hidden; it is shown once, by the first
// of: the start-up script's `desktop_startup_ready`, the page's `desktop_ui_ready` with
// generation 0, any activation, or the fallback a few seconds after set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace desktop_window {

// Writes one diagnostic record: level ("info", "warn"), module "app", the event, no operation id
// and empty metadata. The set-up step hands in the session log's writer.
using Recorder = std::function<void(std::string_view level, std::string_view event)>;

inline constexpr std::chrono::milliseconds kRevealFallbackDelay{5000};
inline constexpr std::string_view kStartupDoneScript = "window.__quorvelStartupDone?.()";

// The reveal state, registered as managed state before the window is built. Two independent
// flags, each under its own mutex. Thread safety: every member may be called from any thread.
class Startup {
 public:
  explicit Startup(Recorder record);

  // Shows the window unless this state already did; records "app.window.shown" once. The lock is
  // held from the test to the record, so concurrent callers show and record once. A failed show
  // leaves the flag false, so a later trigger tries again.
  platform::Status show_once(platform::Window &window);
  bool shown() const;

  void set_effects(bool applied);
  bool effects() const;

  void record(std::string_view level, std::string_view event) const;

 private:
  Recorder record_;
  mutable std::mutex shown_mutex_;
  bool shown_ = false;
  mutable std::mutex effects_mutex_;
  bool effects_ = false;
};

struct WindowState {
  std::string platform;  // the build's window platform, "linux"
  bool effects = false;
  std::uint32_t generation = 0;
  nlohmann::ordered_json to_json() const;  // {"platform","effects","generation"}
};

// Command `desktop_startup_ready`.
platform::Status desktop_startup_ready(Startup &startup, platform::Window &window);
// Command `desktop_ui_ready`: only generation 0 acts; it shows the window, records "app.ui.ready"
// and removes the overlay through kStartupDoneScript.
platform::Status desktop_ui_ready(Startup &startup, platform::Window &window, std::uint32_t generation);
// Command `desktop_window_state`; the generation is always 0.
WindowState desktop_window_state(const Startup &startup);

// There is no window material effect on this platform: the flag is stored as false.
void apply_effects(Startup &startup, platform::Window &window);

// After `delay` on the run time, on the main thread: when the window is still not shown, records
// "app.startup.reveal_timeout" (warn) and shows it. Failures are ignored. `app` must outlive the
// delay (it lives until the process ends).
void schedule_reveal_fallback(platform::App &app, std::shared_ptr<Startup> startup,
                              std::shared_ptr<platform::Window> window,
                              std::chrono::milliseconds delay = kRevealFallbackDelay);

// Brings the main window forward: shows it through the reveal state, then unminimises, shows
// and focuses it, ignoring failures. Does nothing without a window "main" or a registered Startup.
void activate(platform::App &app);

}  // namespace desktop_window
