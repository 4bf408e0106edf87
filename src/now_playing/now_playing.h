// Now playing: while a book is read aloud the desktop's media controls show it, and their play,
// pause and toggle commands reach the page as "tts-media-command" for the book that owns them.
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"

namespace now_playing {

inline constexpr std::string_view kMediaCommandEvent = "tts-media-command";
inline constexpr std::string_view kProductName = "Quorvel";

enum class PlaybackState { unknown = 0, playing = 1, paused = 2 };
enum class Action { play, pause, toggle };
std::string_view action_name(Action action);

// Answers to the desktop for a remote command.
enum class CommandStatus { success = 0, no_such_content = 100, command_failed = 200 };

struct NowPlayingInfo {
  std::string title;   // the product name when the book has no title
  std::string artist;  // the product name
  double playback_rate = 0.0;
};

// The desktop's now-playing facility (MPRIS on Linux); a fake in tests.
class MediaCenter {
 public:
  virtual ~MediaCenter() = default;
  // Registers the remote play, pause and toggle commands; called once per run.
  virtual void register_commands(std::function<CommandStatus(Action)> handler) = 0;
  virtual void set_commands_enabled(bool enabled) = 0;
  virtual void set_info(const NowPlayingInfo &info) = 0;
  virtual void clear_info() = 0;
  virtual void set_playback_state(PlaybackState state) = 0;
  virtual PlaybackState playback_state() const = 0;
};

// Sends an event with a JSON payload to the page.
using Emit = std::function<VoidResult(std::string_view event, const nlohmann::ordered_json &payload)>;

class NowPlaying {
 public:
  NowPlaying(MediaCenter &center, Emit emit) : center_(center), emit_(std::move(emit)) {}

  void update(std::string_view book_key, std::string_view title, bool active, bool playing);
  CommandStatus remote_command(Action action);

  std::optional<std::string> owner() const;

 private:
  MediaCenter &center_;
  Emit emit_;
  bool registered_ = false;
  mutable std::mutex owner_mutex_;
  std::optional<std::string> owner_;
};

// The artwork shown with the book: a 256 by 256 RGBA PNG.
std::string_view artwork_png();

}  // namespace now_playing
