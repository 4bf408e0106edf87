// The headless backend: the whole window shell in-process, without a display. It keeps what the
// application registers, runs its own main thread with a task queue, records every call a page
// or the desktop would see, and lets a test (or tools/qvctl) play the page and the desktop:
// invoke commands, fetch scheme URLs and deliver launches, links, drops, clicks and keys.
//
// Driving members (`start`, `invoke`, `fetch`, the deliveries, `settle`) wait for the main
// thread; call them from a thread of the test, never from the main thread or a listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deep_links.h"
#include "platform/shell.h"

namespace platform::headless {

struct Options {
  std::filesystem::path data_dir;  // empty: app_data_dir fails
  std::filesystem::path log_dir;   // empty: app_log_dir fails
  std::vector<std::string> arguments{"quorvel"};
  std::filesystem::path working_directory;
  bool launch_links_fail = false;  // launch_links() fails, as a delivery that cannot tell would
  std::size_t workers = 2;
  std::size_t blocking_threads = 4;
  // How long a driving member waits for the main thread or a reply.
  std::chrono::milliseconds wait_limit{10000};
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent &) const = default;
};

struct Evaluation {
  std::string window;
  std::string script;
  bool operator==(const Evaluation &) const = default;
};

// Everything the application asked of the shell, in order.
struct Recording {
  std::vector<EmittedEvent> events;
  std::vector<Evaluation> evaluations;
  // "<label> show", "<label> set_focus", "<label> set_size 1180x760", "<label> set_theme none",
  // "<label> set_zoom 1.2", ...
  std::vector<std::string> window_calls;
  std::vector<WindowSpec> created_windows;
  std::vector<Menu> menus;
  std::vector<std::string> checked_items;  // "<id> true" for each set_menu_item_checked
  std::vector<std::optional<StatusText>> status_texts;
  std::vector<std::optional<MediaMetadata>> media_metadata;
  std::vector<PlaybackState> playback_states;
  std::vector<std::string> opened;   // URLs and paths given to open_url / open_path
  std::vector<std::string> dialogs;  // "save <title>", "message <title>: <message>"
};

struct InvokeResult {
  Response response;
  bool answered = false;  // false: no answer came within the wait limit
};

class HeadlessApp final : public App, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create(Builder builder, Context context, Options options);
  // The factory `run` takes: builds a HeadlessApp with `options`.
  static AppFactory factory(Options options);
  ~HeadlessApp() override;

  // ---- App ----
  const Context &context() const override { return context_; }
  StateRegistry &state() override { return state_; }
  Runtime &runtime() override;
  bool is_main_thread() const override;
  Status run_on_main_thread(std::function<void()> work) override;
  Status emit(std::string_view event, std::string payload_json) override;
  Expected<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Expected<std::filesystem::path> app_data_dir() override;
  Expected<std::filesystem::path> app_log_dir() override;
  std::vector<std::string> launch_arguments() const override { return options_.arguments; }
  std::filesystem::path launch_directory() const override { return options_.working_directory; }
  Status set_menu(Menu menu) override;
  Status set_menu_item_checked(std::string_view id, bool checked) override;
  Expected<bool> menu_item_checked(std::string_view id) override;
  Status set_status_text(std::optional<StatusText> text) override;
  void on_status_activated(std::function<void()> handler) override;
  Status set_media_metadata(std::optional<MediaMetadata> metadata) override;
  Status set_playback_state(PlaybackState state) override;
  Expected<PlaybackState> playback_state() override;
  void on_media_command(MediaCommandHandler handler) override;
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path &path) override;
  void save_file_dialog(SaveDialogOptions options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void message_dialog(MessageDialogOptions options, std::function<void()> done) override;
  Expected<std::vector<std::string>> launch_links() override;
  void on_deep_link(DeepLinkHandler handler) override;
  void request_exit(int code) override;
  // Blocks until the loop ends: `start` then `wait_for_exit`.
  int run(RunEventHandler handler) override;

  // ---- Driving ----
  // Starts the main thread and runs the set-up step there; returns its result, an error being
  // "Failed to setup app: <text>" (also reported as a panic; the loop then ends with 101).
  Status start(RunEventHandler handler);
  // Waits until the event loop has ended; returns the exit status.
  int wait_for_exit();
  // The exit status once the loop has ended.
  std::optional<int> exit_status() const;

  // Calls a command as the page of window `window` would, and waits for its answer.
  InvokeResult invoke(std::string_view window, std::string command, std::string payload_json);
  // As `invoke` without waiting; `done` runs on the thread that answers. Safe from any thread.
  void invoke_async(std::string_view window, std::string command, std::string payload_json,
                    std::function<void(Response)> done);
  // Fetches a URL of the app scheme (the context's assets) or of a registered scheme on the main
  // thread; 404 for an unknown scheme.
  SchemeResponse fetch(SchemeRequest request);

  // A later launch: its links go to the deep-link listener, then the whole command line to the
  // single-instance handler.
  void deliver_second_launch(std::vector<std::string> args, std::string cwd);
  void deliver_open_urls(std::vector<std::string> urls);
  void deliver_reopen();
  void deliver_deep_links(std::vector<std::string> urls);
  void deliver_window_event(std::string_view label, WindowEvent event);
  void click_menu(std::string id);
  void click_status();
  MediaCommandResult press_media_key(MediaCommand command);
  // An exit request as the desktop makes it: none for the user's quit.
  void deliver_exit_request(std::optional<int> code);

  // Listeners of emitted events (the stand-in page); called on the emitting thread.
  void on_event(std::function<void(const EmittedEvent &)> listener);
  // The answer of every later save dialog; none means the user cancels.
  void set_save_dialog_answer(std::optional<std::filesystem::path> answer);
  // Makes open_url / open_path fail with `text`; none: they succeed.
  void set_open_failure(std::optional<std::string> text);
  // Sets what the window's monitor queries answer.
  void set_monitor(std::optional<Monitor> monitor);

  // Waits until the main thread has run everything queued so far.
  bool settle();
  Recording recording() const;

 private:
  HeadlessApp(Builder builder, Context context, Options options);
  class HeadlessWindow;
  friend class HeadlessWindow;

  void main_loop(RunEventHandler handler, std::shared_ptr<std::promise<Status>> started);
  void dispatch_run_event(RunEvent &event);
  // Main thread: a window's close request, as its close button makes it.
  void close_window(const std::string &label);
  bool on_main_and_wait(std::function<void()> work);
  void record(std::function<void(Recording &)> change);
  std::optional<MenuItem *> find_item(std::string_view id);

  Builder builder_;
  Context context_;
  Options options_;
  StateRegistry state_;

  mutable std::mutex runtime_mutex_;
  std::unique_ptr<Runtime> runtime_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
  bool stop_requested_ = false;
  std::optional<int> exit_status_;
  std::thread main_thread_;
  std::thread::id main_thread_id_;
  RunEventHandler run_handler_;

  mutable std::mutex record_mutex_;
  Recording recording_;
  std::vector<std::function<void(const EmittedEvent &)>> listeners_;

  mutable std::mutex shell_mutex_;  // windows, menu, handlers, test answers
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  Menu menu_;
  std::function<void()> status_handler_;
  MediaCommandHandler media_handler_;
  DeepLinkListener deep_links_;
  PlaybackState playback_state_ = PlaybackState::Stopped;
  std::optional<std::filesystem::path> save_answer_;
  std::optional<std::string> open_failure_;
  std::optional<Monitor> monitor_;
};

}  // namespace platform::headless
