// The real window shell: GTK 3 and WebKitGTK 4.1. Only this folder includes GTK, GLib and
// WebKit headers.
//
// The one window's page is served from the application scheme (kAppOrigin) with the content
// security policy of the configuration as a response header; the page reaches the shell only
// through window.__QUORVEL_NATIVE__ (see bridge.js). The main frame never leaves the
// application's origin: outside http and https links that the user follows open in the system
// browser, everything else is refused, and the bridge answers only pages of that origin.
//
// A window built hidden is mapped transparent and off-screen, so that its page paints and runs
// animation frames before anybody sees it; `show` then moves it into place. GTK's own Wayland
// backend cannot place windows, so X11 (XWayland on Wayland desktops) is preferred.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::gtk {

// Launch argument that lets WebKitWebDriver drive the application; it also makes the instance
// non-unique. It is not passed on to the application's own argument handling.
inline constexpr const char *kAutomationFlag = "--automation";

// The factory for `run`: `arguments` are the process's own (argv, the program first).
AppFactory factory(std::vector<std::string> arguments);

// The web pages the program's build embedded (qv_embed_web_assets: web/dist for the
// application); none when it embedded nothing. Thread safety: safe from any thread.
std::shared_ptr<const Assets> embedded_assets();

}  // namespace platform::gtk
