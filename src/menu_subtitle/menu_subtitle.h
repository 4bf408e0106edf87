// The menu-bar subtitle: while a book is read aloud the page shows the spoken text as a one-line
// label of a status item and keeps the spoken part centred; the same item drives the page's 30 Hz
// audio clock. Everything here runs on the main thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace menu_subtitle {

// The label is as wide as ten CJK ideographs: twenty columns, a wide character taking two.
inline constexpr std::size_t kVisibleColumns = 20;
inline constexpr std::string_view kGuideText = "汉汉汉汉汉汉汉汉汉汉";
inline constexpr std::string_view kAudioClockScript =
    "window.dispatchEvent(new Event('quorvel-audio-clock-tick')); null";
inline constexpr int kAudioClockHz = 30;

// What the desktop offers the subtitle: a status item with a text label and a repeating
// main-thread timer. Implemented over the platform layer; a fake in tests.
class Host {
 public:
  virtual ~Host() = default;
  virtual void create_item(std::string_view guide) = 0;
  virtual void remove_item() = 0;
  virtual void set_label(std::string_view label, std::string_view tooltip) = 0;
  virtual void start_clock() = 0;  // calls Subtitle::tick kAudioClockHz times a second
  virtual void stop_clock() = 0;
  // Evaluates `script` in the main window's page; false when there is no main window or the
  // evaluation cannot start. `done` runs once when a started evaluation has finished.
  virtual bool evaluate_in_main(std::string_view script, std::function<void()> done) = 0;
  virtual void bring_main_forward() = 0;
};

// Unicode White_Space characters replaced by a space, one for one (UTF-16 positions stay valid).
std::string normalize_space(std::string_view text);

// The part of `text` (already normalised) that the label shows: without a range the first
// kVisibleColumns columns; with a range (in UTF-16 units) the columns centred on the middle of
// the range, as a clipped view centred there would show them.
std::string visible_window(std::string_view text, std::optional<std::pair<std::size_t, std::size_t>> range);

class Subtitle {
 public:
  explicit Subtitle(Host &host) : host_(host) {}
  ~Subtitle();
  Subtitle(const Subtitle &) = delete;
  Subtitle &operator=(const Subtitle &) = delete;

  void update(bool enabled, bool paused, std::string_view text);
  void highlight(std::string_view text, std::size_t start, std::size_t length);
  void tick();   // from the host's clock
  void click();  // a click on the status item

  bool shown() const { return state_.has_value(); }
  bool running() const { return state_ && !state_->paused; }
  bool evaluation_in_flight() const { return in_flight_->load(); }

 private:
  struct State {
    std::string text;
    std::string rendered;
    bool paused = false;
    bool clock = false;
  };
  void render(std::string_view text, std::optional<std::pair<std::size_t, std::size_t>> range);
  void set_clock(bool on);

  Host &host_;
  std::optional<State> state_;
  // Shared with the completion of the evaluation in flight, which may finish after we are gone.
  std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace menu_subtitle
