/*
 * Tracks which book owns the desktop's media controls and routes their commands to the page.
 * `update` claims or releases the ownership and then mirrors the state to the media center;
 * `remote_command` emits the action together with the owner's key. `owner_` links the two and is
 * accessed under `owner_mutex_`.
 */
#include "now_playing/now_playing.h"

#include "diagnostics/session_log.h"

namespace now_playing {

std::string_view action_name(Action action) {
  switch (action) {
    case Action::play:
      return "play";
    case Action::pause:
      return "pause";
    case Action::toggle:
      return "toggle";
  }
  return "toggle";
}

std::optional<std::string> NowPlaying::owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_;
}

void NowPlaying::update(std::string_view book_key, std::string_view title, bool active, bool playing) {
  if (!registered_) {
    if (!active) return;
    // The handler captures `this`, so the object must stay at its address while the center can
    // call it.
    center_.register_commands([this](Action action) { return remote_command(action); });
    registered_ = true;
  }
  {
    std::lock_guard lock(owner_mutex_);
    if (active) {
      // The latest active book takes over at once. If B starts after A, a late inactive update for
      // A matches no owner and leaves B's controls alone.
      owner_ = std::string(book_key);
    } else if (owner_ && *owner_ == book_key) {
      owner_.reset();
    } else {
      // Another book, or nobody, owns the controls: an inactive update changes nothing.
      return;
    }
  }
  center_.set_commands_enabled(active);
  if (active) {
    center_.set_info({.title = title.empty() ? std::string(kProductName) : std::string(title),
                      .artist = std::string(kProductName),
                      .playback_rate = playing ? 1.0 : 0.0});
    center_.set_playback_state(playing ? PlaybackState::playing : PlaybackState::paused);
  } else {
    center_.set_playback_state(PlaybackState::unknown);
    center_.clear_info();
  }
  diagnostics::record(diagnostics::Level::info, "tts", "tts.media.native_state", std::nullopt,
                      {{"active", active},
                       {"observedPlaybackState", static_cast<int>(center_.playback_state())},
                       {"playing", playing}});
}

CommandStatus NowPlaying::remote_command(Action action) {
  // Works on a copy, so the lock is not held while the event is emitted.
  auto book = owner();
  diagnostics::record(diagnostics::Level::info, "tts", "tts.media.native_command", std::nullopt,
                      {{"action", action_name(action)}, {"hasOwner", book.has_value()}});
  if (!book) return CommandStatus::no_such_content;
  nlohmann::ordered_json payload;
  payload["bookKey"] = *book;
  payload["action"] = action_name(action);
  auto sent = emit_(kMediaCommandEvent, payload);
  if (sent) return CommandStatus::success;
  diagnostics::record(diagnostics::Level::warn, "tts", "tts.media.native_dispatch_failed", std::nullopt,
                      {{"action", action_name(action)}, {"error", sent.error().message}});
  return CommandStatus::command_failed;
}

}  // namespace now_playing
