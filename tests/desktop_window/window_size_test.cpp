/*
 * Exercises the saved window size (parsing, limits, writing and restoring) and the temporary
 * widening of the window for a reader, against a FakeWindow that records its calls as texts such
 * as "set_size 1440x875". The two subjects meet in the ReaderExpansion handed to restore_size:
 * while it holds a base rectangle, should_persist_size is false and a resize writes no file. Saved
 * sizes are logical pixels, while the fake's position, inner size and work area are physical, so
 * at scale 2 the expected results are halved. Files go into a TempDir.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "desktop_window/fake_window.h"
#include "desktop_window/window_size.h"
#include "support/temp_dir.h"

namespace desktop_window {
namespace {

using desktop_window_test::FakeWindow;
using desktop_window_test::monitor_with_work_area;
namespace fs = std::filesystem;

using test_support::TempDir;

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison instead of an exception.
std::string read(const fs::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path &file, const std::string &text) { std::ofstream(file) << text; }

// Counts direct children, leftovers included, so a forgotten temporary file raises the number. A
// missing directory throws and fails the test.
std::size_t entries(const fs::path &dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Member order and extra members do not matter, but both values must be JSON numbers: "1180" in
// quotes counts as absent, and one missing side discards the other.
TEST(SavedSize, ParsesOnlyObjectsWithBothNumbers) {
  struct Case {
    const char *text;
    std::optional<SavedSize> expected;
  };
  const Case cases[] = {
      {R"({"width":1180.0,"height":760.0})", SavedSize{1180, 760}},
      {R"({"height":700,"width":900,"x":3})", SavedSize{900, 700}},
      {R"({"width":1180})", std::nullopt},
      {R"({"width":"1180","height":760})", std::nullopt},
      {R"([1180,760])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_saved_size(c.text), c.expected) << c.text;
}

TEST(SavedSize, WritesCompactJsonKeepingTheFraction) {
  // Whole numbers keep their ".0" (1180 becomes 1180.0). Other tests compare saved files as exact
  // text, so a change of number format breaks them as well.
  EXPECT_EQ(saved_size_json({1180, 760}), R"({"width":1180.0,"height":760.0})");
  EXPECT_EQ(saved_size_json({1024.5, 768.25}), R"({"width":1024.5,"height":768.25})");
}

TEST(SavedSize, UsableAndFittedSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The minimum of 800 by 600 is inclusive, and half a pixel below it is enough to fail. Infinity
  // would pass a plain minimum comparison, so it takes a check for finite values to refuse it.
  EXPECT_TRUE(is_usable({800, 600}));
  EXPECT_FALSE(is_usable({799, 1000}));
  EXPECT_FALSE(is_usable({1000, 599.5}));
  EXPECT_FALSE(is_usable({nan, 700}));
  EXPECT_FALSE(is_usable({inf, 700}));

  // Each side is limited on its own: 1600 drops to 1440 and 1000 to 875.
  EXPECT_EQ(fit_to_work_area({1600, 1000}, 1440, 875), (SavedSize{1440, 875}));
  EXPECT_EQ(fit_to_work_area({1000, 700}, 1440, 875), (SavedSize{1000, 700}));
  // The minimum wins over the area: 1000x700 is cut to 640x480 and then raised to 800x600, so the
  // window may be larger than the screen space.
  EXPECT_EQ(fit_to_work_area({1000, 700}, 640, 480), (SavedSize{800, 600}));
  // An area of NaN sets no limit; a careless min or max could let the NaN through into the size.
  EXPECT_EQ(fit_to_work_area({1000, 700}, nan, nan), (SavedSize{1000, 700}));
}

TEST(SaveSizeFile, ReplacesTheFileAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const auto file = dir.path() / "nested" / "window-size.json";
  // The "nested" directory does not exist yet, so the first save has to create it; the second has
  // to replace an existing file.
  ASSERT_TRUE(save_size_file(file, {1000, 700}));
  ASSERT_TRUE(save_size_file(file, {1200, 800}));
  EXPECT_EQ(read(file), R"({"width":1200.0,"height":800.0})");
  EXPECT_EQ(entries(file.parent_path()), 1u);
}

TEST(SaveSizeFile, FailsWithoutADirectoryOrWhenTheTargetCannotBeReplaced) {
  // A bare file name has an empty parent path, which is refused instead of writing into the
  // working directory.
  EXPECT_FALSE(save_size_file("window-size.json", {1000, 700}));
  TempDir dir;
  const auto file = dir.path() / "window-size.json";
  fs::create_directories(file / "occupied");  // a non-empty directory cannot be renamed over
  auto saved = save_size_file(file, {1000, 700});
  ASSERT_FALSE(saved);
  // The one entry is the directory that occupies the target's name.
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is removed";
}

// Built anew for each test, so no saved file or stored base carries over. The expansion passed to
// restore_size must be the same object that the test widens later, because the resize listener
// goes by its state.
struct RestoreFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<ReaderExpansion> expansion = std::make_shared<ReaderExpansion>();
  fs::path file() const { return dir.path() / "window-size.json"; }
};

TEST_F(RestoreFixture, SavedSizeIsFittedToTheWorkAreaAndCentred) {
  write(file(), R"({"width":1600,"height":1000})");
  // The saved 1600x1000 is cut to this area and then fills it, which is why centring gives 0,0.
  window->monitor = monitor_with_work_area(0, 1440, 875);
  restore_size(window, dir.path(), expansion);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"set_size 1440x875", "set_position 0,0"}));
  EXPECT_EQ(window->listeners.size(), 1u);
}

TEST_F(RestoreFixture, HiDpiWorkAreaIsMeasuredInLogicalPixels) {
  write(file(), R"({"width":1000,"height":700})");
  window->scale = 2;
  // At scale 2 the area is 1440x875 logical, so the saved 1000x700 fits uncut. Taking the physical
  // size for logical would centre it in the wrong place.
  window->monitor = monitor_with_work_area(0, 2880, 1750, 2.0);
  restore_size(window, dir.path(), expansion);
  // 2000x1400 physical centred in 2880x1750: (440, 175) physical, (220, 87.5) logical.
  EXPECT_EQ(window->calls, (std::vector<std::string>{"set_size 1000x700", "set_position 220,87"}));
}

TEST_F(RestoreFixture, UnusableFilesLeaveTheWindowAsBuilt) {
  for (const char *text : {R"({"width":799,"height":900})", R"({"width":1000})", "garbage"}) {
    write(file(), text);
    // A new window for each text keeps calls and listeners from adding up across the loop.
    auto fresh = std::make_shared<FakeWindow>();
    restore_size(fresh, dir.path(), expansion);
    EXPECT_TRUE(fresh->calls.empty()) << text;
    EXPECT_EQ(fresh->listeners.size(), 1u) << "resizes are still saved";
  }
  // A missing file counts like an unusable one: the window is not touched.
  fs::remove(file());
  restore_size(window, dir.path(), expansion);
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(RestoreFixture, ResizeSavesTheLogicalInnerSizeOnlyInTheNormalState) {
  restore_size(window, dir.path(), expansion);
  window->scale = 2;
  // 2400x1600 physical at scale 2 is saved as 1200x800.
  window->inner = {2400, 1600};
  window->resized();
  EXPECT_EQ(read(file()), R"({"width":1200.0,"height":800.0})");

  // A different size, 1300x850 logical, so that a wrongful save in the steps below would change
  // the file.
  window->inner = {2600, 1700};
  // Sets one state at a time through a pointer to member and clears it again, so each state has to
  // block the save by itself.
  for (bool FakeWindow::*state : {&FakeWindow::maximized, &FakeWindow::fullscreen, &FakeWindow::minimized}) {
    (*window).*state = true;
    window->resized();
    (*window).*state = false;
  }
  // When a state cannot be read, the size is not saved, as if the window were not in its normal
  // state.
  window->failing["is_fullscreen"] = true;
  window->resized();
  window->failing.clear();
  window->inner = {1500, 1100};  // 750 logical: too narrow to keep
  window->resized();
  EXPECT_EQ(read(file()), R"({"width":1200.0,"height":800.0})");
}

TEST_F(RestoreFixture, ExpandedWindowIsNotSavedUntilItIsPutBack) {
  restore_size(window, dir.path(), expansion);
  // The first request with a width stores the base rectangle, and from then on resizes are not
  // saved.
  ASSERT_TRUE(desktop_reader_expansion(*expansion, *window, 200, 0));
  EXPECT_FALSE(expansion->should_persist_size());
  window->resized();
  EXPECT_FALSE(fs::exists(file()));

  // Asking for 0 on both sides restores the base and forgets it, which turns saving on again. The
  // file then holds the fake's initial 1200x800, not the widened size.
  ASSERT_TRUE(desktop_reader_expansion(*expansion, *window, 0, 0));
  EXPECT_TRUE(expansion->should_persist_size());
  window->resized();
  EXPECT_EQ(read(file()), R"({"width":1200.0,"height":800.0})");
}

TEST(ReaderExpansion, NeverExpandedWindowWithNothingAskedMovesNothing) {
  FakeWindow window;
  ReaderExpansion expansion;
  // With no base stored, 0 and 0 only measure the window: the whole width of 1200 is the reader's.
  auto result = desktop_reader_expansion(expansion, window, 0, 0);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(), R"({"left":0.0,"right":0.0,"base_width":1200.0,"reader_width":1200.0})");
  EXPECT_TRUE(window.calls.empty());
}

TEST(ReaderExpansion, WidensFromTheBaseRectangleAndPutsItBack) {
  FakeWindow window;
  window.position = {100, 50};
  window.inner = {1200, 800};
  window.monitor = monitor_with_work_area(0, 2000, 1100);
  ReaderExpansion expansion;

  // The wish is 300 + 1200 + 1000 = 2500, but the area is 2000 wide. The window takes all 2000,
  // the reader keeps 2000 - 300 - 1000 = 700, and the left edge 100 - 300 = -200 is held at 0.
  auto widened = desktop_reader_expansion(expansion, window, 300, 1000);
  ASSERT_TRUE(widened) << widened.error();
  EXPECT_EQ(widened->to_json().dump(), R"({"left":300.0,"right":1000.0,"base_width":1200.0,"reader_width":700.0})");
  // Growing moves first: sizing first would stretch the window from 100 to 2100, past the area's
  // edge at 2000.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_position 0,50", "set_size 2000x800"}));

  // A later call starts again from the base, not from the widened window.
  window.calls.clear();
  auto narrower = desktop_reader_expansion(expansion, window, 0, 200);
  ASSERT_TRUE(narrower);
  EXPECT_EQ(narrower->base_width, 1200);
  EXPECT_EQ(narrower->reader_width, 1200);
  // Shrinking resizes first, for the same reason: the 2000-wide window moved to 100 would
  // overhang. The width is 1200 + 200 from the base.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_size 1400x800", "set_position 100,50"}));

  window.calls.clear();
  auto back = desktop_reader_expansion(expansion, window, 0, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reader_width, 1200);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_size 1200x800", "set_position 100,50"}));
  EXPECT_TRUE(expansion.should_persist_size());
}

TEST(ReaderExpansion, FrameWidthNarrowsTheAreaAndScaleConvertsBothWays) {
  FakeWindow window;
  window.scale = 2;
  window.position = {400, 100};
  window.inner = {2000, 1200};
  window.frame_width = 40;
  window.monitor = monitor_with_work_area(0, 3000, 2000, 2.0);
  ReaderExpansion expansion;
  // 250.4 logical rounds to 501 physical; the area is 3000 - 40 = 2960 wide.
  auto result = desktop_reader_expansion(expansion, window, 250.4, 400);
  ASSERT_TRUE(result) << result.error();
  // Results are converted back from the rounded pixels, so 501 / 2 gives 250.5 and not the 250.4
  // asked for.
  EXPECT_DOUBLE_EQ(result->left, 250.5);
  EXPECT_DOUBLE_EQ(result->right, 400);
  EXPECT_DOUBLE_EQ(result->base_width, 1000);
  // 2000 + 501 + 800 exceeds 2960, so the reader gets what the sides leave: 1659 physical, 829.5
  // logical.
  EXPECT_DOUBLE_EQ(result->reader_width, (2960.0 - 501 - 800) / 2);
}

TEST(ReaderExpansion, MaximisedWindowIsNotResized) {
  FakeWindow window;
  window.maximized = true;
  window.inner = {1600, 900};
  ReaderExpansion expansion;
  // The sides come out of the width the window already has: 1600 - 300 - 400 = 900.
  auto result = desktop_reader_expansion(expansion, window, 300, 400);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json().dump(), R"({"left":300.0,"right":400.0,"base_width":1600.0,"reader_width":900.0})");
  EXPECT_TRUE(window.calls.empty());
  ASSERT_TRUE(desktop_reader_expansion(expansion, window, 0, 0));
  EXPECT_TRUE(expansion.should_persist_size());
}

TEST(ReaderExpansion, FailuresAreReportedAsTextsAndKeepWhatWasStored) {
  FakeWindow window;
  ReaderExpansion expansion;
  window.failing["scale_factor"] = true;
  EXPECT_EQ(desktop_reader_expansion(expansion, window, 100, 0).error(), "scale_factor failed");

  // Assigning the map also drops the earlier scale_factor failure, so the request now gets as far
  // as reading the position.
  window.failing = {{"outer_position", true}};
  EXPECT_EQ(desktop_reader_expansion(expansion, window, 100, 0).error(), "outer_position failed");
  EXPECT_TRUE(expansion.should_persist_size()) << "nothing stored before the base was read";

  window.failing = {{"set_size", true}};
  // By now the base has been read and stored, and it must survive the failure so that a later 0, 0
  // request can still put the window back.
  EXPECT_EQ(desktop_reader_expansion(expansion, window, 100, 0).error(), "set_size failed");
  EXPECT_FALSE(expansion.should_persist_size()) << "the base stays stored after a failed request";

  window.failing.clear();
  window.position = {7, 7};  // wherever the window went, the base is what it returns to
  window.calls.clear();
  ASSERT_TRUE(desktop_reader_expansion(expansion, window, 0, 0));
  // The failed set_size left the width at 1200, so this is not a shrink and the move comes first.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_position 100,50", "set_size 1200x800"}));
}

}  // namespace
}  // namespace desktop_window
