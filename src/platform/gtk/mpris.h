// The media controls on Linux: an MPRIS player ("org.mpris.MediaPlayer2.quorvel") on the session
// bus. Desktops show its metadata and send it their media keys. Main thread only: the bus
// delivers its calls to the thread-default main context of the thread that made the player.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace platform::gtk {

class Mpris {
 public:
  struct Identity {
    std::string bus_name = "org.mpris.MediaPlayer2.quorvel";
    std::string identity = "Quorvel";  // the player's display name
    std::string desktop_entry = "com.velthane.reader";
  };

  // Starts owning the bus name. Without a session bus the player stays offline: it says so once
  // on standard error and every call still succeeds.
  explicit Mpris(Identity identity);
  ~Mpris();
  Mpris(const Mpris &) = delete;
  Mpris &operator=(const Mpris &) = delete;

  void on_command(MediaCommandHandler handler);
  void on_raise(std::function<void()> handler);
  // None hides the book: the player offers no play or pause while it has no metadata.
  void set_metadata(std::optional<MediaMetadata> metadata);
  void set_playback_state(PlaybackState state);
  PlaybackState playback_state() const;
  // True once the bus name is ours.
  bool published() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::gtk
