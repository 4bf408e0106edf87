/*
 * Connects the now-playing logic to the window shell's media interface. `update_now_playing`
 * queues a closure, which finds or creates the main thread's `MainThreadControls` and updates them
 * there. Metadata and playback state go out through `ShellMediaCenter`; desktop commands come back
 * through the registered handler and leave as events emitted to the page. The controls keep a
 * reference to the `App`, so it must outlive their use.
 */
#include "now_playing/commands.h"

#include <memory>

#include "now_playing/now_playing.h"
#include "support/atomic_file.h"

namespace now_playing {
namespace {

constexpr std::string_view kArtworkFile = "now-playing-artwork.png";

// The system's now-playing facility over the window shell. The shell's media interface has no
// separate switch for the commands: it offers them exactly while there is now-playing
// information, which is what an active update sets and an inactive one clears.
class ShellMediaCenter final : public MediaCenter {
 public:
  explicit ShellMediaCenter(platform::App &app) : app_(app) {}

  void register_commands(std::function<CommandStatus(Action)> handler) override {
    app_.on_media_command([handler = std::move(handler)](platform::MediaCommand command) {
      // Anything other than Play or Pause is treated as a toggle.
      Action action = command == platform::MediaCommand::Play    ? Action::play
                      : command == platform::MediaCommand::Pause ? Action::pause
                                                                 : Action::toggle;
      switch (handler(action)) {
        case CommandStatus::success:
          return platform::MediaCommandResult::Success;
        case CommandStatus::no_such_content:
          return platform::MediaCommandResult::NoSuchContent;
        case CommandStatus::command_failed:
          return platform::MediaCommandResult::Failed;
      }
      return platform::MediaCommandResult::Failed;
    });
  }
  void set_commands_enabled(bool) override {}
  void set_info(const NowPlayingInfo &info) override {
    platform::MediaMetadata metadata;
    metadata.title = info.title;
    metadata.artist = info.artist;
    metadata.art_url = artwork_url();
    (void)app_.set_media_metadata(std::move(metadata));
  }
  void clear_info() override { (void)app_.set_media_metadata(std::nullopt); }
  void set_playback_state(PlaybackState state) override {
    (void)app_.set_playback_state(state == PlaybackState::playing  ? platform::PlaybackState::Playing
                                  : state == PlaybackState::paused ? platform::PlaybackState::Paused
                                                                   : platform::PlaybackState::Stopped);
  }
  PlaybackState playback_state() const override {
    auto state = app_.playback_state();
    // A failed read and a stopped player both come out as unknown.
    if (!state) return PlaybackState::unknown;
    return *state == platform::PlaybackState::Playing  ? PlaybackState::playing
           : *state == platform::PlaybackState::Paused ? PlaybackState::paused
                                                       : PlaybackState::unknown;
  }

 private:
  // The artwork as a file the desktop can show, written once into the data directory.
  std::optional<std::string> artwork_url() {
    // Only a success is remembered, so a failed attempt is repeated at the next active update.
    if (artwork_url_) return artwork_url_;
    auto dir = app_.app_data_dir();
    if (!dir) return std::nullopt;
    auto path = *dir / kArtworkFile;
    std::error_code error;
    // An existing file is kept whatever it contains. Directory errors are not looked at here; they
    // show up as a failed write.
    if (!std::filesystem::exists(path, error)) {
      std::filesystem::create_directories(*dir, error);
      if (!support::write_file_atomically(path, artwork_png())) return std::nullopt;
    }
    artwork_url_ = "file://" + path.string();
    return artwork_url_;
  }

  platform::App &app_;
  std::optional<std::string> artwork_url_;
};

// `center` has to be declared before `controls`: members are built in this order, and `controls`
// keeps a reference to `center`.
struct MainThreadControls {
  explicit MainThreadControls(platform::App &app)
      : center(app),
        controls(center, [&app](std::string_view event, const nlohmann::ordered_json &payload) -> VoidResult {
          auto sent = app.emit(event, payload.dump());
          if (!sent) return fail("EMIT_FAILED", sent.error());
          return {};
        }) {}
  ShellMediaCenter center;
  NowPlaying controls;
};

// The controls live on the main thread only, in that thread's own cell, for the whole run.
NowPlaying &main_thread_controls(platform::App &app) {
  // The first call fixes the `app` in use; later calls get the same controls whatever they pass.
  // The heap object keeps its address, which the registered command handler relies on.
  thread_local std::unique_ptr<MainThreadControls> cell;
  if (!cell) cell = std::make_unique<MainThreadControls>(app);
  return cell->controls;
}

}  // namespace

platform::Status update_now_playing(platform::App &app, std::string book_key, std::string title, bool active,
                                    bool playing) {
  // The closure may run after this call has returned, so it owns both strings.
  return app.run_on_main_thread([&app, book_key = std::move(book_key), title = std::move(title), active, playing] {
    main_thread_controls(app).update(book_key, title, active, playing);
  });
}

}  // namespace now_playing
