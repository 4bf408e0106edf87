// The media controls over a real session bus (the test command runs GUI tests under
// dbus-run-session). A private connection plays the desktop: it reads properties and presses
// keys as a media-key daemon or a panel would.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "now_playing/now_playing.h"
#include "platform/gtk/mpris.h"

namespace {

using platform::gtk::Mpris;

// Calls are sent to this name, while the fixture builds the player from a default Identity, so the
// two must agree.
constexpr const char *kBusName = "org.mpris.MediaPlayer2.quorvel";

// Player and desktop share one thread and one private main context, so callbacks run only while a
// test iterates it. That is why calls are asynchronous and followed by spin_until: a blocking call
// would stop the very thread that has to answer it.
struct BusFixture : ::testing::Test {
  GMainContext *context = g_main_context_new();
  GDBusConnection *desktop = nullptr;
  std::unique_ptr<Mpris> player;

  void SetUp() override {
    // Must come before the connection and the player are created, because GDBus delivers callbacks
    // to the context that is the thread default at that time.
    g_main_context_push_thread_default(context);
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A skip ends SetUp here but TearDown still runs, so both player and desktop may be null
    // there.
    if (!address) GTEST_SKIP() << "no session bus: run under dbus-run-session";
    // Opens a connection of its own instead of the shared one from g_bus_get, so the calls really
    // cross the bus. The message bus flag makes it register and receive a unique name.
    desktop =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(address);
    ASSERT_NE(desktop, nullptr);
    player = std::make_unique<Mpris>(Mpris::Identity{});
    // Publishing finishes only as the context is iterated; a call sent earlier could find nobody
    // owning the name.
    ASSERT_TRUE(spin_until([&] { return player->published(); }));
  }
  void TearDown() override {
    player.reset();
    if (desktop) g_object_unref(desktop);
    // Runs callbacks still queued after both ends are gone, while the context is still the thread
    // default.
    while (g_main_context_iteration(context, false)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  template <class Done>
  bool spin_until(Done done) {
    // The monotonic clock counts microseconds, so this is five seconds from now.
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      // Does not block, so the deadline is checked even when no event arrives; the 1 ms sleep
      // keeps the loop from spinning hard.
      g_main_context_iteration(context, false);
      g_usleep(1000);
    }
    return true;
  }

  // Calls a method of the player as the desktop would, waiting for the answer.
  GVariant *call(const char *interface, const char *method, GVariant *arguments = nullptr) {
    // Filled in by the callback during spin_until. The error is discarded, so a failed call shows
    // up as a null result, which callers must check; otherwise they own the returned reference.
    struct Pending {
      GVariant *result = nullptr;
      bool done = false;
    } pending;
    // Takes over the floating variant that g_variant_new returns, so callers do not release their
    // arguments.
    g_dbus_connection_call(
        desktop, kBusName, "/org/mpris/MediaPlayer2", interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        +[](GObject *source, GAsyncResult *result, gpointer data) {
          auto *p = static_cast<Pending *>(data);
          p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          p->done = true;
        },
        &pending);
    EXPECT_TRUE(spin_until([&] { return pending.done; }));
    return pending.result;
  }
  std::string playback_status() {
    GVariant *reply = call("org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "PlaybackStatus"));
    // Makes a failed call show up as a readable mismatch in the comparison.
    if (!reply) return "<no answer>";
    GVariant *boxed = nullptr;
    // Get wraps the value in a variant inside a tuple. Unpacking adds a reference to the inner
    // value, so both are released, after the string has been copied out.
    g_variant_get(reply, "(v)", &boxed);
    std::string status = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return status;
  }
  void press(const char *method) {
    if (GVariant *reply = call("org.mpris.MediaPlayer2.Player", method)) g_variant_unref(reply);
    // The player answers first and handles the key after; let it.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(context, false);
  }
};

// The now-playing controls over the player, as the GTK shell wires them.
struct PlayerCenter : now_playing::MediaCenter {
  Mpris &player;
  explicit PlayerCenter(Mpris &p) : player(p) {}
  void register_commands(std::function<now_playing::CommandStatus(now_playing::Action)> handler) override {
    // The handler is copied into the lambda because the player calls it after this function has
    // returned.
    player.on_command([handler](platform::MediaCommand command) {
      // Whatever is neither Play nor Pause is passed on as a toggle, so PlayPause arrives as
      // "toggle".
      auto action = command == platform::MediaCommand::Play    ? now_playing::Action::play
                    : command == platform::MediaCommand::Pause ? now_playing::Action::pause
                                                               : now_playing::Action::toggle;
      // Any status other than success is reported as NoSuchContent.
      return handler(action) == now_playing::CommandStatus::success ? platform::MediaCommandResult::Success
                                                                    : platform::MediaCommandResult::NoSuchContent;
    });
  }
  void set_commands_enabled(bool) override {}
  void set_info(const now_playing::NowPlayingInfo &info) override {
    // The last field is the artwork, left empty here.
    player.set_metadata(platform::MediaMetadata{info.title, info.artist, std::nullopt});
  }
  void clear_info() override { player.set_metadata(std::nullopt); }
  void set_playback_state(now_playing::PlaybackState state) override {
    // States other than playing and paused, including unknown, are shown as Stopped.
    player.set_playback_state(state == now_playing::PlaybackState::playing  ? platform::PlaybackState::Playing
                              : state == now_playing::PlaybackState::paused ? platform::PlaybackState::Paused
                                                                            : platform::PlaybackState::Stopped);
  }
  now_playing::PlaybackState playback_state() const override { return now_playing::PlaybackState::unknown; }
};

TEST_F(BusFixture, PlayPauseOverTheBusReachesTheOwningBookOnce) {
  std::vector<std::string> events;
  // Declared before controls, which refers to it and must be destroyed first.
  PlayerCenter center(*player);
  now_playing::NowPlaying controls(center,
                                   [&](std::string_view name, const nlohmann::ordered_json &payload) -> VoidResult {
                                     events.push_back(std::string(name) + " " + payload.dump());
                                     return {};
                                   });

  // The two flags are what the status depends on here: true, true gives Playing; true, false gives
  // Paused; false, false gives Stopped.
  controls.update("book-1", "A Title", true, true);
  EXPECT_EQ(playback_status(), "Playing");
  press("PlayPause");
  // Comparing the whole list also catches a key press delivered twice.
  EXPECT_EQ(events, (std::vector<std::string>{R"(tts-media-command {"bookKey":"book-1","action":"toggle"})"}));

  controls.update("book-1", "A Title", true, false);
  EXPECT_EQ(playback_status(), "Paused");
  controls.update("book-1", "A Title", false, false);
  EXPECT_EQ(playback_status(), "Stopped");
  // The last update left no owning book, so neither key may add to the one event recorded above.
  press("PlayPause");
  press("Play");
  EXPECT_EQ(events.size(), 1u) << "no owner: no event";
}

TEST_F(BusFixture, MetadataAndRaiseAsTheDesktopSeesThem) {
  bool raised = false;
  player->on_raise([&] { raised = true; });
  player->set_metadata(platform::MediaMetadata{"Title", "Quorvel", std::string("file:///tmp/art.png")});
  GVariant *reply = call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "Metadata"));
  ASSERT_NE(reply, nullptr);
  // Printing without type annotations gives entries such as 'xesam:title': <'Title'>, which the
  // searches below match literally.
  gchar *text = g_variant_print(reply, false);
  std::string printed = text;
  g_free(text);
  g_variant_unref(reply);
  EXPECT_NE(printed.find("'xesam:title': <'Title'>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'mpris:artUrl': <'file:///tmp/art.png'>"), std::string::npos) << printed;
  if (GVariant *r = call("org.mpris.MediaPlayer2", "Raise")) g_variant_unref(r);
  // Unlike press, nothing is iterated after the reply, so the handler must have run by the time it
  // arrived.
  EXPECT_TRUE(raised);
}

}  // namespace

TEST(MprisWithoutBus, StaysOfflineAndKeepsWorking) {
  // A bus address that nobody listens on: the player logs once and every call still works.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", true);
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    Mpris player(Mpris::Identity{"org.mpris.MediaPlayer2.quorvel.offline"});
    // Gives the failed connection a chance to be reported before the calls that must cope with it.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(context, false);
    player.set_metadata(platform::MediaMetadata{"T", "A", std::nullopt});
    player.set_playback_state(platform::PlaybackState::Playing);
    EXPECT_FALSE(player.published());
    // The state is remembered by the player itself and can be read back without a bus.
    EXPECT_EQ(player.playback_state(), platform::PlaybackState::Playing);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}
