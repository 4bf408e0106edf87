// The shell's own commands that the configuration grants the main window, under
// their names "plugin:<facility>|<command>". Every other "plugin:" command is refused by the
// window shell itself ("NAME not allowed", platform::unknown_command_text). The page's event
// listening ("plugin:event|listen" and "unlisten") is the bridge's own `listen`, not a command.
//
// Arguments and results (JSON), as the page calls them through __QUORVEL_NATIVE__.call:
//   plugin:app|version                {}                            "1.1.0"
//   plugin:opener|open_url            {"url": "https://..."}        null; http and https only
//   plugin:webview|set_webview_zoom   {"value": 1.2}                null; a number above 0
//   plugin:window|close               {}                            null; as the close button
//   plugin:window|is_focused          {}                            true / false
//   plugin:window|is_fullscreen       {}                            true / false
//   plugin:window|is_maximized        {}                            true / false
//   plugin:window|minimize            {}                            null
//   plugin:window|set_fullscreen      {"value": true}               null
//   plugin:window|set_theme           {"value": "light"|"dark"|null} null; null follows the desktop
//   plugin:window|start_dragging      {}                            null
//   plugin:window|toggle_maximize     {}                            null
// The window commands act on the calling window, which the dispatcher allows to be "main" only.
// Failures are plain texts.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "lib/command_groups.h"

namespace lib {

namespace {

constexpr const char *kOpenerRefused = "Not allowed to open this URL: only http and https links are opened";
constexpr const char *kTheme = "\"light\", \"dark\" or null";
constexpr const char *kZoom = "a zoom factor above 0";

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// "http://HOST..." or "https://HOST..." with a host and without blanks or control characters,
// which the configuration's patterns "http://*" and "https://*" admit.
bool opener_allows(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const auto scheme = url.substr(0, separator);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return false;
  const auto rest = url.substr(separator + 3);
  if (rest.empty() || rest.find_first_of("/?#") == 0) return false;
  return std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

void version(Call &call) { call.reply_value(call.app().context().config.version); }

void open_url(Call &call) {
  auto url = call.args().text("url");
  if (call.answered_argument_error()) return;
  if (!opener_allows(url)) {
    call.reply_text(kOpenerRefused);
    return;
  }
  call.reply(call.app().open_url(url));
}

// The calling window; when it is gone, answers kMainWindowOnly.
std::shared_ptr<platform::Window> window_of(Call &call) {
  auto window = call.window();
  if (!window) call.reply_text(std::string(kMainWindowOnly));
  return window;
}

// A window command without arguments.
template <auto Member>
void window_command(Call &call) {
  if (auto window = window_of(call)) call.reply(((*window).*Member)());
}

void set_fullscreen(Call &call) {
  auto value = call.args().boolean("value");
  if (call.answered_argument_error()) return;
  if (auto window = window_of(call)) call.reply(window->set_fullscreen(value));
}

void set_theme(Call &call) {
  auto &args = call.args();
  auto value = args.optional_text("value");
  std::optional<platform::Theme> theme;
  if (value == "light")
    theme = platform::Theme::Light;
  else if (value == "dark")
    theme = platform::Theme::Dark;
  else if (value)
    args.reject("value", kTheme);
  if (call.answered_argument_error()) return;
  if (auto window = window_of(call)) call.reply(window->set_theme(theme));
}

void set_webview_zoom(Call &call) {
  auto value = call.args().f64("value");
  if (call.answered_argument_error()) return;
  if (!std::isfinite(value) || value <= 0) {
    call.reply_text(invalid_args_text(call.command(), "value",
                                      "invalid value: `" + nlohmann::json(value).dump() + "`, expected " + kZoom));
    return;
  }
  if (auto window = window_of(call)) call.reply(window->set_zoom(value));
}

}  // namespace

void register_plugin_commands(CommandTable &table) {
  using W = platform::Window;
  table.add("plugin:app|version", Mode::Sync, version);
  table.add("plugin:opener|open_url", Mode::Sync, open_url);
  table.add("plugin:webview|set_webview_zoom", Mode::Sync, set_webview_zoom);
  table.add("plugin:window|close", Mode::Sync, window_command<&W::close>);
  table.add("plugin:window|is_focused", Mode::Sync, window_command<&W::is_focused>);
  table.add("plugin:window|is_fullscreen", Mode::Sync, window_command<&W::is_fullscreen>);
  table.add("plugin:window|is_maximized", Mode::Sync, window_command<&W::is_maximized>);
  table.add("plugin:window|minimize", Mode::Sync, window_command<&W::minimize>);
  table.add("plugin:window|set_fullscreen", Mode::Sync, set_fullscreen);
  table.add("plugin:window|set_theme", Mode::Sync, set_theme);
  table.add("plugin:window|start_dragging", Mode::Sync, window_command<&W::start_dragging>);
  table.add("plugin:window|toggle_maximize", Mode::Sync, window_command<&W::toggle_maximize>);
}

}  // namespace lib
