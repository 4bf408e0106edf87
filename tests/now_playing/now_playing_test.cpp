/*
 * Checks the ownership rules of the now-playing controls against a fake media center, without a
 * platform. Updates go into the controls, which write to the fake; commands go the other way, by
 * calling the handler the controls registered there, and end in the fixture's event list. An
 * active update makes its book the owner, and only an inactive update from that owner releases the
 * controls. The artwork is checked apart from this, by reading its PNG header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "now_playing/now_playing.h"

namespace {

using now_playing::Action;
using now_playing::CommandStatus;
using now_playing::PlaybackState;

// Keeps only the latest value of each setting, so the tests see the state after an update and not
// the calls that led to it. Registrations are the exception: they are counted, to show that a
// second one does not happen.
struct FakeCenter : now_playing::MediaCenter {
  // Empty until the first active update registers it; calling it before then would throw
  // std::bad_function_call.
  std::function<CommandStatus(Action)> handler;
  int registrations = 0;
  bool enabled = false;
  std::optional<now_playing::NowPlayingInfo> info;
  PlaybackState state = PlaybackState::unknown;

  void register_commands(std::function<CommandStatus(Action)> h) override {
    handler = std::move(h);
    ++registrations;
  }
  void set_commands_enabled(bool on) override { enabled = on; }
  void set_info(const now_playing::NowPlayingInfo &i) override { info = i; }
  void clear_info() override { info.reset(); }
  void set_playback_state(PlaybackState s) override { state = s; }
  PlaybackState playback_state() const override { return state; }
};

struct Fixture {
  FakeCenter center;
  std::vector<std::string> events;
  bool emit_fails = false;
  // Declared last because members are built in order: the controls take a reference to center, and
  // their callback uses events and emit_fails. The callback also captures this, so a Fixture must
  // stay where it was built.
  now_playing::NowPlaying controls{center,
                                   [this](std::string_view name, const nlohmann::ordered_json &payload) -> VoidResult {
                                     if (emit_fails) return fail("EMIT_FAILED", "no window");
                                     events.push_back(std::string(name) + " " + payload.dump());
                                     return {};
                                   }};
};

TEST(NowPlaying, InactiveBeforeAnyActiveUpdateCreatesNothing) {
  Fixture f;
  f.controls.update("A", "Book A", false, false);
  EXPECT_EQ(f.center.registrations, 0);
  EXPECT_FALSE(f.controls.owner());
}

TEST(NowPlaying, OwnerSequenceAThenBInactiveThenAInactive) {
  Fixture f;
  f.controls.update("A", "", true, true);
  ASSERT_TRUE(f.center.info);
  EXPECT_EQ(f.center.info->title, "Quorvel");  // an empty title falls back to the product name
  EXPECT_EQ(f.center.info->artist, "Quorvel");
  // The rate follows the playing flag: 1.0 while playing, 0.0 when paused, as the next update
  // shows.
  EXPECT_EQ(f.center.info->playback_rate, 1.0);
  EXPECT_EQ(f.center.state, PlaybackState::playing);

  f.controls.update("A", "Book A", true, false);
  EXPECT_EQ(f.center.state, PlaybackState::paused);
  EXPECT_EQ(f.center.info->playback_rate, 0.0);

  // An inactive update from a book that is not the owner changes nothing, so a late stop from B
  // cannot take the controls away from A.
  f.controls.update("B", "Book B", false, false);  // B never owned the controls
  EXPECT_EQ(f.controls.owner(), "A");
  EXPECT_TRUE(f.center.enabled);

  // The owner's own inactive update undoes everything: no owner, commands disabled, info cleared
  // and the state back to unknown.
  f.controls.update("A", "Book A", false, false);
  EXPECT_FALSE(f.controls.owner());
  EXPECT_FALSE(f.center.enabled);
  EXPECT_FALSE(f.center.info);
  EXPECT_EQ(f.center.state, PlaybackState::unknown);

  f.controls.update("B", "Book B", true, true);
  EXPECT_EQ(f.controls.owner(), "B");
  // B's update enabled the commands again with the handler registered for A, so the count is still
  // one.
  EXPECT_EQ(f.center.registrations, 1);  // registered once per run
}

TEST(NowPlaying, RemoteCommandsReachThePageOnlyWithAnOwner) {
  Fixture f;
  f.controls.update("A", "Book A", true, true);
  EXPECT_EQ(f.center.handler(Action::toggle), CommandStatus::success);
  // The payload is compared as text, which works because ordered_json keeps the keys in the order
  // they were inserted.
  EXPECT_EQ(f.events, (std::vector<std::string>{R"(tts-media-command {"bookKey":"A","action":"toggle"})"}));

  f.controls.update("A", "Book A", false, false);
  // With no owner there is no book to name in the event, so the command is answered without
  // sending one.
  EXPECT_EQ(f.center.handler(Action::play), CommandStatus::no_such_content);
  EXPECT_EQ(f.events.size(), 1u);

  f.controls.update("A", "Book A", true, true);
  // Makes the emitter fail while there is an owner, which must come back to the caller as
  // command_failed and not as no_such_content.
  f.emit_fails = true;
  EXPECT_EQ(f.center.handler(Action::pause), CommandStatus::command_failed);
}

TEST(NowPlaying, ArtworkIsA256SquarePng) {
  auto png = now_playing::artwork_png();
  // More than 24 bytes are needed because the checks below read up to byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Reads four bytes, most significant first, as PNG stores its integers: 00 00 01 00 gives 1 <<
  // 8, which is 256.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // A PNG starts with an 8-byte signature, then the header chunk's length and type, 4 bytes each.
  // The width therefore starts at byte 16 and the height at byte 20.
  EXPECT_EQ(be32(16), 256);
  EXPECT_EQ(be32(20), 256);
}

}  // namespace
