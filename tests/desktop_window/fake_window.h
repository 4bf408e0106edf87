// A window whose answers a test sets and whose requests it records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace desktop_window_test {

// Keeps window state in plain public fields that a test sets before a call and inspects after it.
// State getters go through query() and actions through request(), which apply the `failing`
// entries; label(), is_focused() and add_event_listener() cannot be made to fail.
class FakeWindow final : public platform::Window {
 public:
  std::string name = "main";
  // Returned as both the inner and the outer position, so a frame changes the outer size but never
  // moves the origin.
  platform::PhysicalPosition position{100, 50};
  platform::PhysicalSize inner{1200, 800};
  std::uint32_t frame_width = 0;  // outer minus inner
  std::uint32_t frame_height = 0;
  // Physical pixels per logical unit. Positions and sizes are stored in physical pixels, while the
  // setters take logical ones.
  double scale = 1.0;
  bool maximized = false, fullscreen = false, minimized = false, visible = false;
  std::optional<platform::Monitor> monitor;
  // Requests and queries named here fail with "<name> failed".
  std::map<std::string, bool> failing;
  // Successful requests in order; queries and failed requests leave no entry.
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<platform::WindowEventHandler> listeners;

  const std::string &label() const override { return name; }
  platform::Status show() override {
    return request("show", [&] { visible = true; });
  }
  platform::Status hide() override {
    return request("hide", [&] { visible = false; });
  }
  platform::Status unminimize() override {
    return request("unminimize", [&] { minimized = false; });
  }
  platform::Status set_focus() override {
    return request("set_focus", [] {});
  }
  platform::Expected<bool> is_visible() override { return query("is_visible", visible); }
  platform::Expected<bool> is_minimized() override { return query("is_minimized", minimized); }
  platform::Expected<bool> is_maximized() override { return query("is_maximized", maximized); }
  platform::Expected<bool> is_fullscreen() override { return query("is_fullscreen", fullscreen); }
  // Fixed answer: set_focus() is recorded but does not change it.
  platform::Expected<bool> is_focused() override { return false; }
  platform::Status set_fullscreen(bool value) override {
    return request("set_fullscreen", [&] { fullscreen = value; });
  }
  platform::Status minimize() override {
    return request("minimize", [&] { minimized = true; });
  }
  platform::Status toggle_maximize() override {
    return request("toggle_maximize", [&] { maximized = !maximized; });
  }
  platform::Status start_dragging() override {
    return request("start_dragging", [] {});
  }
  platform::Status close() override {
    return request("close", [] {});
  }
  platform::Status set_theme(std::optional<platform::Theme>) override {
    return request("set_theme", [] {});
  }
  platform::Status set_zoom(double) override {
    return request("set_zoom", [] {});
  }
  platform::Expected<platform::PhysicalSize> inner_size() override { return query("inner_size", inner); }
  platform::Expected<platform::PhysicalSize> outer_size() override {
    // Adds the frame to the inner size: 1200 wide with a frame_width of 16 gives 1216.
    return query("outer_size", platform::PhysicalSize{inner.width + frame_width, inner.height + frame_height});
  }
  platform::Expected<platform::PhysicalPosition> inner_position() override { return query("inner_position", position); }
  platform::Expected<platform::PhysicalPosition> outer_position() override { return query("outer_position", position); }
  // Records the logical size cut to whole numbers and stores the physical one: 800x600 at scale
  // 1.5 is logged as "set_size 800x600" and leaves inner at 1200x900. No listener is told; a test
  // calls resized() for that.
  platform::Status set_size(platform::LogicalSize size) override {
    return request(
        "set_size " + std::to_string(static_cast<long>(size.width)) + "x" +
            std::to_string(static_cast<long>(size.height)),
        [&] {
          inner = {static_cast<std::uint32_t>(size.width * scale), static_cast<std::uint32_t>(size.height * scale)};
        },
        "set_size");
  }
  platform::Status set_position(platform::LogicalPosition at) override {
    return request(
        "set_position " + std::to_string(static_cast<long>(at.x)) + "," + std::to_string(static_cast<long>(at.y)),
        [&] {
          // The cast drops the fraction towards zero, also for negative coordinates: -101 at scale
          // 1.5 is -151.5 and becomes -151.
          position = {static_cast<std::int32_t>(at.x * scale), static_cast<std::int32_t>(at.y * scale)};
        },
        "set_position");
  }
  platform::Expected<double> scale_factor() override { return query("scale_factor", scale); }
  platform::Expected<std::optional<platform::Monitor>> current_monitor() override {
    // An unset monitor is a successful answer without a monitor, which differs from the error
    // given when "current_monitor" is in `failing`.
    return query("current_monitor", monitor);
  }
  platform::Status eval(std::string script) override {
    return request("eval", [&] { scripts.push_back(script); });
  }
  platform::Status eval_with_callback(std::string script,
                                      std::function<void(platform::Expected<std::string>)>) override {
    // The callback is dropped and never runs, so code waiting for a script's result gets none. The
    // call is logged, and can be made to fail, as "eval".
    return eval(std::move(script));
  }
  void add_event_listener(platform::WindowEventHandler handler) override { listeners.push_back(std::move(handler)); }

  // Sends the current inner size to the listeners in the order they were added. A listener must
  // not add another one meanwhile, as growing the vector would invalidate this loop.
  void resized() {
    platform::WindowEvent event;
    event.kind = platform::WindowEvent::Kind::Resized;
    event.size = inner;
    for (auto &listener : listeners) listener(*this, event);
  }

 private:
  template <class T>
  platform::Expected<T> query(const std::string &what, T value) {
    // Only the presence of the name counts: an entry set to false still fails, so a test has to
    // erase it to let the call succeed.
    if (failing.contains(what)) return platform::failure(what + " failed");
    return value;
  }
  template <class F>
  platform::Status request(const std::string &call, F apply, const std::string &key = {}) {
    // Calls whose text contains arguments pass a separate key, so that `failing` can name
    // "set_size" without knowing the numbers.
    const std::string name_of = key.empty() ? call : key;
    // Checked before anything is recorded or applied, so a failed request leaves both `calls` and
    // the window state as they were.
    if (failing.contains(name_of)) return platform::failure(name_of + " failed");
    calls.push_back(call);
    apply();
    return {};
  }
};

// Describes a monitor whose work area starts at `x` and at the top edge, with the same size as the
// monitor itself. Sizes are physical pixels; `scale` is only stored and converts nothing.
inline platform::Monitor monitor_with_work_area(std::int32_t x, std::uint32_t width, std::uint32_t height,
                                                double scale = 1.0) {
  platform::Monitor m;
  m.name = "test";
  m.size = {width, height};
  m.work_area_position = {x, 0};
  m.work_area_size = {width, height};
  m.scale_factor = scale;
  return m;
}

}  // namespace desktop_window_test
