/*
 * Sends now-playing updates through a headless application and checks both directions of the media
 * controls. An update ends up as recorded metadata and playback states, while a pressed media key
 * comes back as a "tts-media-command" event for the page. The fixture starts the application on a
 * data directory of its own, and the test settles it before reading a recording, since updates may
 * still be queued.
 */
#include <gtest/gtest.h>

#include "now_playing/commands.h"
#include "platform/headless/headless.h"
#include "support/uuid.h"

namespace {

struct ShellFixture : ::testing::Test {
  // The fresh UUID keeps test processes that run at the same time out of each other's files.
  std::filesystem::path data_dir =
      std::filesystem::temp_directory_path() / ("qv-now-playing-" + support::new_uuid_text());
  std::shared_ptr<platform::headless::HeadlessApp> app;

  void SetUp() override {
    platform::Builder builder;
    builder.on_setup([](platform::App &) -> platform::Status { return {}; });
    platform::headless::Options options;
    options.data_dir = data_dir;
    app = platform::headless::HeadlessApp::create(std::move(builder), {}, options);
    ASSERT_TRUE(app->start([](platform::App &, platform::RunEvent &) {}));
  }
  void TearDown() override {
    // The order matters: the directory is removed only after the application has ended and can no
    // longer use it. The test framework runs this even when an assertion in SetUp failed.
    app->request_exit(0);
    app->wait_for_exit();
    std::filesystem::remove_all(data_dir);
  }
  // Works on a new recording at each call, so the result covers events up to that moment and does
  // not grow later.
  std::vector<platform::headless::EmittedEvent> media_events() const {
    std::vector<platform::headless::EmittedEvent> events;
    for (const auto &event : app->recording().events)
      if (event.name == "tts-media-command") events.push_back(event);
    return events;
  }
};

TEST_F(ShellFixture, MediaKeysReachThePageForTheOwningBookOnly) {
  EXPECT_EQ(app->press_media_key(platform::MediaCommand::Toggle), platform::MediaCommandResult::Failed)
      << "no handler before the first active update";

  // An active update with an empty title: the checks below expect the product name to stand in for
  // it.
  ASSERT_TRUE(now_playing::update_now_playing(*app, "book-a", "", true, true));
  app->settle();
  auto recording = app->recording();
  ASSERT_FALSE(recording.media_metadata.empty());
  // An entry is itself optional: one with a value sets the metadata, an empty one clears it.
  ASSERT_TRUE(recording.media_metadata.back());
  EXPECT_EQ(recording.media_metadata.back()->title, "Quorvel");
  EXPECT_EQ(recording.media_metadata.back()->artist, "Quorvel");
  ASSERT_TRUE(recording.media_metadata.back()->art_url);
  EXPECT_TRUE(std::filesystem::exists(recording.media_metadata.back()->art_url->substr(7)));
  EXPECT_EQ(recording.playback_states.back(), platform::PlaybackState::Playing);

  EXPECT_EQ(app->press_media_key(platform::MediaCommand::Toggle), platform::MediaCommandResult::Success);
  ASSERT_EQ(media_events().size(), 1u);
  EXPECT_EQ(media_events()[0].payload, R"({"bookKey":"book-a","action":"toggle"})");

  ASSERT_TRUE(now_playing::update_now_playing(*app, "book-a", "A", true, false));
  ASSERT_TRUE(now_playing::update_now_playing(*app, "book-a", "A", false, false));
  app->settle();
  // The recording is a snapshot, so it has to be taken again to see the two updates above.
  recording = app->recording();
  EXPECT_FALSE(recording.media_metadata.back());
  EXPECT_EQ(recording.playback_states,
            (std::vector<platform::PlaybackState>{platform::PlaybackState::Playing, platform::PlaybackState::Paused,
                                                  platform::PlaybackState::Stopped}));
  // The handler stays registered after the owner has gone inactive, so the key gets NoSuchContent
  // here and not the Failed of the first press; the event count stays at one.
  EXPECT_EQ(app->press_media_key(platform::MediaCommand::Play), platform::MediaCommandResult::NoSuchContent);
  EXPECT_EQ(media_events().size(), 1u);
}

}  // namespace
