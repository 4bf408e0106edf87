#include "menu_subtitle/commands.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "menu_subtitle/menu_subtitle.h"

namespace menu_subtitle {
namespace {

// The subtitle's desktop over the window shell: the status text is the item, the run time's
// timer drives the audio clock, and the main window's page receives the ticks.
class ShellHost final : public Host {
 public:
  explicit ShellHost(platform::App &app) : app_(app) {}
  ~ShellHost() override { stop_clock(); }

  void bind(Subtitle &subtitle) {
    subtitle_ = &subtitle;
    app_.on_status_activated([this, &app = app_] {
      // A click arrives on the main thread, where the subtitle lives.
      if (app.is_main_thread() && subtitle_) subtitle_->click();
    });
  }

  void create_item(std::string_view guide) override { guide_ = std::string(guide); }
  void remove_item() override { (void)app_.set_status_text(std::nullopt); }
  void set_label(std::string_view label, std::string_view tooltip) override {
    platform::StatusText text;
    text.text = std::string(label);
    text.tooltip = std::string(tooltip);
    text.guide = guide_;
    (void)app_.set_status_text(std::move(text));
  }

  void start_clock() override {
    stop_clock();
    clock_ = std::make_shared<Clock>(app_.runtime().io());
    std::lock_guard lock(clock_->mutex);
    clock_->timer.expires_at(std::chrono::steady_clock::now());
    schedule(clock_);
  }
  void stop_clock() override {
    if (!clock_) return;
    {
      std::lock_guard lock(clock_->mutex);
      clock_->stopped = true;
      clock_->timer.cancel();
    }
    clock_.reset();
  }

  bool evaluate_in_main(std::string_view script, std::function<void()> done) override {
    auto window = app_.window(platform::kMainWindowLabel);
    if (!window) return false;
    auto started = window->eval_with_callback(std::string(script), [done = std::move(done)](auto) { done(); });
    return started.has_value();
  }

  void bring_main_forward() override {
    if (auto window = app_.window(platform::kMainWindowLabel)) {
      (void)window->unminimize();
      (void)window->show();
      (void)window->set_focus();
    }
  }

 private:
  // The timer is armed on a worker and cancelled on the main thread; `mutex` keeps the two apart.
  struct Clock {
    explicit Clock(asio::io_context &io) : timer(io) {}
    std::mutex mutex;
    asio::steady_timer timer;  // guarded by mutex
    std::atomic<bool> stopped = false;
  };

  // Each tick is re-armed from the previous deadline, so the clock keeps 30 Hz on average.
  // Requires the clock's mutex.
  void schedule(const std::shared_ptr<Clock> &clock) {
    clock->timer.expires_at(clock->timer.expiry() + std::chrono::microseconds(1'000'000 / kAudioClockHz));
    clock->timer.async_wait([this, clock](const std::error_code &error) {
      if (error || clock->stopped) return;
      (void)app_.run_on_main_thread([this, clock] {
        if (!clock->stopped && subtitle_) subtitle_->tick();
      });
      std::lock_guard lock(clock->mutex);
      if (!clock->stopped) schedule(clock);
    });
  }

  platform::App &app_;
  Subtitle *subtitle_ = nullptr;
  std::string guide_;
  std::shared_ptr<Clock> clock_;
};

// The subtitle lives on the main thread only, in that thread's own cell.
struct MainThreadSubtitle {
  explicit MainThreadSubtitle(platform::App &app) : host(app), subtitle(host) { host.bind(subtitle); }
  ShellHost host;
  Subtitle subtitle;
};

Subtitle &main_thread_subtitle(platform::App &app) {
  thread_local std::unique_ptr<MainThreadSubtitle> cell;
  if (!cell) cell = std::make_unique<MainThreadSubtitle>(app);
  return cell->subtitle;
}

}  // namespace

platform::Status update_menu_subtitle(platform::App &app, bool enabled, bool paused, std::string text, double) {
  return app.run_on_main_thread(
      [&app, enabled, paused, text = std::move(text)] { main_thread_subtitle(app).update(enabled, paused, text); });
}

platform::Status highlight_menu_subtitle(platform::App &app, std::string text, std::uint64_t start,
                                         std::uint64_t length) {
  return app.run_on_main_thread([&app, text = std::move(text), start, length] {
    main_thread_subtitle(app).highlight(text, static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  });
}

}  // namespace menu_subtitle
