// The subtitle's commands over the window shell: each queues its work to the main thread and
// succeeds once it is queued; the work reports nothing back. The failure is the queueing's text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/shell.h"

namespace menu_subtitle {

// `rate` is part of the command's arguments and not used.
platform::Status update_menu_subtitle(platform::App &app, bool enabled, bool paused, std::string text, double rate);
platform::Status highlight_menu_subtitle(platform::App &app, std::string text, std::uint64_t start,
                                         std::uint64_t length);

}  // namespace menu_subtitle
