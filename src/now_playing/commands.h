// The now-playing command over the window shell: queues its work to the main thread and
// succeeds once it is queued. The failure is the queueing's text.
#pragma once

#include <string>

#include "platform/shell.h"

namespace now_playing {

platform::Status update_now_playing(platform::App &app, std::string book_key, std::string title, bool active,
                                    bool playing);

}  // namespace now_playing
