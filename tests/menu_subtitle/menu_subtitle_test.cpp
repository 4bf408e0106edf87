/*
 * Drives a Subtitle against a recording host and checks which desktop calls come out, in what
 * order, and which inputs produce none. Most tests push text through update and clear the call
 * log, so that later assertions see just the step under test. A script evaluation finishes when
 * the test runs its stored callback, which makes the in-flight rule testable without a real
 * window. The windowing and whitespace helpers are called directly as free functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_subtitle/menu_subtitle.h"

namespace {

using menu_subtitle::Subtitle;

// Records what the subtitle asks of the desktop, one line per call.
struct FakeHost : menu_subtitle::Host {
  std::vector<std::string> calls;
  // Completion callbacks of accepted evaluations, in call order. They run only when a test invokes
  // them, so an evaluation stays unfinished for as long as the test needs.
  std::vector<std::function<void()>> pending;
  bool has_main = true;

  void create_item(std::string_view guide) override { calls.push_back("create " + std::string(guide)); }
  void remove_item() override { calls.push_back("remove"); }
  void set_label(std::string_view label, std::string_view tooltip) override {
    calls.push_back("label [" + std::string(label) + "] tip [" + std::string(tooltip) + "]");
  }
  void start_clock() override { calls.push_back("clock on"); }
  void stop_clock() override { calls.push_back("clock off"); }
  bool evaluate_in_main(std::string_view script, std::function<void()> done) override {
    // A refusal drops the callback without running it, so the caller can't rely on done to clear
    // its own state.
    if (!has_main) return false;
    calls.push_back("eval " + std::string(script));
    pending.push_back(std::move(done));
    return true;
  }
  void bring_main_forward() override { calls.push_back("forward"); }
};

TEST(MenuSubtitle, BlankTextCreatesNothingAndDisableRemoves) {
  FakeHost host;
  Subtitle subtitle(host);
  subtitle.update(true, false, "   ");
  subtitle.update(true, false, "\t\u3000");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(subtitle.shown());

  subtitle.update(true, false, "Hello");
  subtitle.update(false, false, "ignored");
  // The guide is ten double-width characters, the same twenty columns the label can show. The text
  // "ignored" never appears because the update that carries it also disables the item.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"create 汉汉汉汉汉汉汉汉汉汉", "clock on",
                                                  "label [Hello] tip [Hello]", "clock off", "remove"}));
  EXPECT_FALSE(subtitle.shown());
}

TEST(MenuSubtitle, RepeatsAndWhitespaceOnlyChangesDoNotRender) {
  FakeHost host;
  Subtitle subtitle(host);
  subtitle.update(true, false, "one two");
  host.calls.clear();
  subtitle.update(true, false, "one two");
  // The tab normalizes to a space, giving "one two" again, so the label is not set a second time.
  subtitle.update(true, false, "one\ttwo");
  EXPECT_TRUE(host.calls.empty());
  subtitle.update(true, false, "one three");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"label [one three] tip [one three]"}));
}

TEST(MenuSubtitle, PauseStopsClockAndHighlights) {
  FakeHost host;
  Subtitle subtitle(host);
  subtitle.update(true, true, "Paused text");
  EXPECT_FALSE(subtitle.running());
  host.calls.clear();
  subtitle.highlight("Paused text", 0, 3);
  subtitle.tick();
  EXPECT_TRUE(host.calls.empty());
  subtitle.update(true, false, "Paused text");
  // The text did not change during the pause, so resuming restarts the clock and sets no label.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"clock on"}));
}

TEST(MenuSubtitle, HighlightRangesInUtf16Units) {
  struct Case {
    std::string text;
    std::size_t start, length;
    bool renders;
  };
  // "a😀b": the emoji counts two units, so the text is four units long.
  const std::vector<Case> cases = {
      {"a\xF0\x9F\x98\x80"
       "b",
       3, 1, true},
      {"a\xF0\x9F\x98\x80"
       "b",
       4, 1, false},
      {"abc", 1, 0, false},
      {"abc", 2, 100, true},
  };
  for (const auto &c : cases) {
    FakeHost host;
    Subtitle subtitle(host);
    // This text differs from the text in the cases, so an accepted highlight has to change the
    // label and shows up as a call.
    subtitle.update(true, false, "start");
    host.calls.clear();
    subtitle.highlight(c.text, c.start, c.length);
    EXPECT_EQ(!host.calls.empty(), c.renders) << c.text << " " << c.start << "+" << c.length;
  }
}

TEST(MenuSubtitle, WindowCentresTheHighlightInTwentyColumns) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(menu_subtitle::visible_window(text, std::nullopt), "0123456789abcdefghij");
  // The middle of "u" (column 30.5) sits at the middle of the view: columns 20 .. 40 show "k…z".
  EXPECT_EQ(menu_subtitle::visible_window(text, std::pair{30, 1}), "klmnopqrstuvwxyz");
  // Centring on column 2.5 would start the view at -7.5, so it is held at column 0.
  EXPECT_EQ(menu_subtitle::visible_window(text, std::pair{2, 1}), "0123456789abcdefghij");
  // Ideographs take two columns: ten of them fill the label.
  const std::string wide = "一二三四五六七八九十百千";
  EXPECT_EQ(menu_subtitle::visible_window(wide, std::nullopt), "一二三四五六七八九十");
  EXPECT_EQ(menu_subtitle::normalize_space("a\tb\u00a0c\u3000d"), "a b c d");
}

TEST(MenuSubtitle, ClockTicksKeepOneEvaluationInFlight) {
  FakeHost host;
  Subtitle subtitle(host);
  subtitle.update(true, false, "tick");
  host.calls.clear();
  subtitle.tick();
  subtitle.tick();  // dropped: the first has not finished
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0], "eval window.dispatchEvent(new Event('quorvel-audio-clock-tick')); null");
  host.pending[0]();
  subtitle.tick();
  EXPECT_EQ(host.calls.size(), 2u);
  host.has_main = false;
  // Finishing the second evaluation frees the slot; otherwise the next tick would be dropped
  // before it reached the host's refusal.
  host.pending[1]();
  subtitle.tick();  // no main window: the flag is cleared at once
  EXPECT_FALSE(subtitle.evaluation_in_flight());
  subtitle.click();
  EXPECT_EQ(host.calls.back(), "forward");
}

}  // namespace
