/*
 * Gives the hidden main window its first appearance and answers the start-up commands. The two
 * ready commands, the timed fallback and activation all go through Startup::show_once, whose flag
 * lets the first success win and turns later calls into no-ops.
 */
#include "desktop_window/reveal.h"

#include "support/build_identity.h"

namespace desktop_window {

Startup::Startup(Recorder record) : record_(std::move(record)) {}

platform::Status Startup::show_once(platform::Window &window) {
  std::lock_guard lock(shown_mutex_);
  if (shown_) return {};
  if (auto shown = window.show(); !shown) return shown;
  shown_ = true;
  // Runs with shown_mutex_ held, so a recorder must not call shown() or show_once() on the same
  // object: the mutex is not recursive.
  record("info", "app.window.shown");
  return {};
}

bool Startup::shown() const {
  std::lock_guard lock(shown_mutex_);
  return shown_;
}

// Has its own mutex, so reading or setting the flag does not wait for a window show in progress.
void Startup::set_effects(bool applied) {
  std::lock_guard lock(effects_mutex_);
  effects_ = applied;
}

bool Startup::effects() const {
  std::lock_guard lock(effects_mutex_);
  return effects_;
}

void Startup::record(std::string_view level, std::string_view event) const {
  if (record_) record_(level, event);
}

nlohmann::ordered_json WindowState::to_json() const {
  return {{"platform", platform}, {"effects", effects}, {"generation", generation}};
}

platform::Status desktop_startup_ready(Startup &startup, platform::Window &window) { return startup.show_once(window); }

platform::Status desktop_ui_ready(Startup &startup, platform::Window &window, std::uint32_t generation) {
  if (generation != 0) return {};
  // An earlier reveal counts as success, so the overlay is still removed; a failed show returns
  // before the record and the script.
  if (auto shown = startup.show_once(window); !shown) return shown;
  startup.record("info", "app.ui.ready");
  return window.eval(std::string(kStartupDoneScript));
}

WindowState desktop_window_state(const Startup &startup) {
  return {std::string(build_identity::current.window_platform), startup.effects(), 0};
}

void apply_effects(Startup &startup, platform::Window &) { startup.set_effects(false); }

void schedule_reveal_fallback(platform::App &app, std::shared_ptr<Startup> startup,
                              std::shared_ptr<platform::Window> window, std::chrono::milliseconds delay) {
  platform::App *target = &app;
  // The captured shared pointers keep the state and the window alive through the delay and the hop
  // to the main thread.
  app.runtime().after(delay, [target, startup, window] {
    (void)target->run_on_main_thread([startup, window] {
      // show_once tests the flag again under its lock, so a trigger arriving after this test
      // causes no second show.
      if (startup->shown()) return;
      startup->record("warn", "app.startup.reveal_timeout");
      (void)startup->show_once(*window);
    });
  });
}

void activate(platform::App &app) {
  auto window = app.window(platform::kMainWindowLabel);
  if (!window) return;
  // After the first reveal this leaves the window alone, so the plain show() below is what brings
  // back a window hidden since.
  if (auto startup = app.state().get<Startup>()) (void)startup->show_once(*window);
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace desktop_window
