// The start-up script: injected before the page's own scripts in the main frame, it paints an
// overlay with the product logo and tells the shell (`desktop_startup_ready`) once the overlay
// is on screen. It defines `window.__quorvelStartupDone`, which removes the overlay.
#pragma once

#include <string>
#include <string_view>

namespace desktop_window {

// The script text: the template with "__STARTUP_CSS__" replaced by the style sheet as a JSON
// string literal and "__STARTUP_LOGO__" by the logo PNG in standard Base64. Pure.
std::string initialization_script();

// The pieces the script is built from, for tests.
std::string_view startup_template();
std::string_view startup_style_sheet();
std::string_view startup_logo_png();

}  // namespace desktop_window
