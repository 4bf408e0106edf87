/*
 * Runs an application shell without a display: a thread of its own takes tasks from a queue, while
 * windows, menus and dialogs exist only as stored state and recorded requests. start launches the
 * thread, which runs the set-up step, dispatches Ready and then works through the queue until an
 * exit is accepted or the app is destroyed. Driving calls queue a task and wait for it up to the
 * wait limit. Separate mutexes guard the queue, the recording, the shell state and the runtime;
 * application handlers are called with none of them held, so they may call back into the app.
 */
#include "platform/headless/headless.h"

#include <cmath>
#include <future>
#include <sstream>
#include <string>

#include "platform/app_scheme.h"
#include "platform/panic.h"

namespace platform::headless {

namespace {

// Fractions are cut off, not rounded: 1180.9 by 760.2 gives "1180x760".
std::string size_text(double width, double height) {
  return std::to_string(static_cast<long long>(width)) + "x" + std::to_string(static_cast<long long>(height));
}

constexpr const char *kLoopEnded = "event loop has ended";
constexpr const char *kBadZoom = "the zoom factor must be a finite number above 0";

}  // namespace

// A window without a screen: it keeps the state a real one would report and records every
// request made of it.
class HeadlessApp::HeadlessWindow final : public Window {
 public:
  // The requested size is stored unscaled as the physical size, which agrees with the initial
  // scale of 1.0. A missing coordinate becomes 0.
  HeadlessWindow(HeadlessApp &app, WindowSpec spec) : app_(app), label_(spec.window.label) {
    visible_ = spec.window.visible;
    fullscreen_ = spec.window.fullscreen;
    maximized_ = spec.window.maximized;
    size_ = {static_cast<std::uint32_t>(spec.window.width), static_cast<std::uint32_t>(spec.window.height)};
    position_ = {static_cast<std::int32_t>(spec.window.x.value_or(0)),
                 static_cast<std::int32_t>(spec.window.y.value_or(0))};
  }

  const std::string &label() const override { return label_; }

  Status show() override {
    // The request is recorded before the state changes, and the recording's lock is free again
    // before mutex_ is taken, so the two are not held together. The other setters follow the same
    // order.
    call("show");
    std::lock_guard lock(mutex_);
    visible_ = true;
    return {};
  }
  Status hide() override {
    call("hide");
    std::lock_guard lock(mutex_);
    visible_ = false;
    return {};
  }
  Status unminimize() override {
    call("unminimize");
    std::lock_guard lock(mutex_);
    minimized_ = false;
    return {};
  }
  Status set_focus() override {
    call("set_focus");
    std::lock_guard lock(mutex_);
    focused_ = true;
    return {};
  }
  Expected<bool> is_visible() override { return read(visible_); }
  Expected<bool> is_minimized() override { return read(minimized_); }
  Expected<bool> is_maximized() override { return read(maximized_); }
  Expected<bool> is_fullscreen() override { return read(fullscreen_); }
  Expected<bool> is_focused() override { return read(focused_); }
  Status set_fullscreen(bool fullscreen) override {
    call(std::string("set_fullscreen ") + (fullscreen ? "true" : "false"));
    std::lock_guard lock(mutex_);
    fullscreen_ = fullscreen;
    return {};
  }

  Status minimize() override {
    call("minimize");
    std::lock_guard lock(mutex_);
    minimized_ = true;
    return {};
  }
  Status toggle_maximize() override {
    call("toggle_maximize");
    std::lock_guard lock(mutex_);
    maximized_ = !maximized_;
    return {};
  }
  Status start_dragging() override {
    call("start_dragging");
    return {};
  }
  // As a click on the close button: the request is handled later, on the main thread.
  Status close() override {
    call("close");
    // The task carries the label, not the window: close_window looks it up again and does nothing
    // if the window has gone by then, as after two quick close calls on a secondary window.
    return app_.run_on_main_thread([app = &app_, label = label_] { app->close_window(label); });
  }
  Status set_theme(std::optional<Theme> theme) override {
    call(std::string("set_theme ") + (!theme ? "none" : *theme == Theme::Dark ? "dark" : "light"));
    return {};
  }
  Status set_zoom(double factor) override {
    // NaN, infinities, zero and negative factors fail here and leave no trace in the recording.
    if (!std::isfinite(factor) || factor <= 0) return failure(kBadZoom);
    // A stream writes 1.2 as "1.2", where std::to_string would give "1.200000" and change the
    // recorded text.
    std::ostringstream text;
    text << factor;
    call("set_zoom " + text.str());
    return {};
  }

  Expected<PhysicalSize> inner_size() override {
    std::lock_guard lock(mutex_);
    return size_;
  }
  Expected<PhysicalSize> outer_size() override { return inner_size(); }
  Expected<PhysicalPosition> inner_position() override {
    std::lock_guard lock(mutex_);
    return position_;
  }
  Expected<PhysicalPosition> outer_position() override { return inner_position(); }
  Status set_size(LogicalSize size) override {
    call("set_size " + size_text(size.width, size.height));
    std::lock_guard lock(mutex_);
    // The recording holds the logical size and the state the physical one: at scale 2, a request
    // for 1180x760 is recorded as such and inner_size then reports 2360x1520.
    size_ = {static_cast<std::uint32_t>(size.width * scale_), static_cast<std::uint32_t>(size.height * scale_)};
    return {};
  }
  Status set_position(LogicalPosition position) override {
    call("set_position " + std::to_string(static_cast<long long>(position.x)) + "," +
         std::to_string(static_cast<long long>(position.y)));
    std::lock_guard lock(mutex_);
    position_ = {static_cast<std::int32_t>(position.x * scale_), static_cast<std::int32_t>(position.y * scale_)};
    return {};
  }
  Expected<double> scale_factor() override {
    std::lock_guard lock(mutex_);
    return scale_;
  }
  Expected<std::optional<Monitor>> current_monitor() override {
    // The monitor belongs to the app and is shared by its windows, so the app's shell_mutex_
    // guards it and not the window's own lock.
    std::lock_guard lock(app_.shell_mutex_);
    return app_.monitor_;
  }

  Status eval(std::string script) override {
    app_.record([&](Recording &r) { r.evaluations.push_back({label_, std::move(script)}); });
    return {};
  }
  Status eval_with_callback(std::string script, std::function<void(Expected<std::string>)> done) override {
    // No script is run. The callback gets the JSON text "null" in a later task on the main thread;
    // if the queue refuses that task, the failure is returned and the callback is not called.
    if (auto queued = eval(std::move(script)); !queued) return queued;
    return app_.run_on_main_thread([done = std::move(done)] { done(std::string("null")); });
  }

  void add_event_listener(WindowEventHandler handler) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(handler));
  }
  // Returns a copy, so a listener can add another one while an event is being delivered; the new
  // one hears only later events.
  std::vector<WindowEventHandler> listeners() {
    std::lock_guard lock(mutex_);
    return listeners_;
  }

  // Applies what a real window would already show when the event arrives.
  void apply(const WindowEvent &event) {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
      case WindowEvent::Kind::Resized:
        size_ = event.size;
        break;
      case WindowEvent::Kind::Moved:
        position_ = event.position;
        break;
      case WindowEvent::Kind::Focused:
        focused_ = event.focused;
        break;
      case WindowEvent::Kind::ScaleFactorChanged:
        // Only the scale changes here. The stored physical size stays as it is until a Resized
        // event or a set_size call.
        scale_ = event.scale_factor;
        break;
      default:
        break;
    }
  }

 private:
  void call(const std::string &what) {
    app_.record([&](Recording &r) { r.window_calls.push_back(label_ + " " + what); });
  }
  // Takes the flag by reference so that it is read after the lock is held; a parameter by value
  // would be read before.
  Expected<bool> read(const bool &flag) {
    std::lock_guard lock(mutex_);
    return flag;
  }

  // A plain reference, so a window pointer kept by a caller must not be used once the app is
  // destroyed.
  HeadlessApp &app_;
  std::string label_;
  std::mutex mutex_;
  std::vector<WindowEventHandler> listeners_;
  bool visible_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool focused_ = false;
  PhysicalSize size_;
  PhysicalPosition position_;
  double scale_ = 1.0;
};

HeadlessApp::HeadlessApp(Builder builder, Context context, Options options)
    : builder_(std::move(builder)), context_(std::move(context)), options_(std::move(options)) {}

// The constructor is private, which std::make_shared could not reach. The shared pointer made here
// is also what enables shared_from_this.
std::shared_ptr<HeadlessApp> HeadlessApp::create(Builder builder, Context context, Options options) {
  return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(builder), std::move(context), std::move(options)));
}

AppFactory HeadlessApp::factory(Options options) {
  // The options are copied for each app, so one factory can build several.
  return [options = std::move(options)](Builder builder, Context context) -> Expected<std::shared_ptr<App>> {
    return create(std::move(builder), std::move(context), options);
  };
}

// Shutdown goes in order: the loop is told to stop, its thread is dealt with, then the runtime is
// shut down and the application state is cleared last. Tasks still queued are dropped, not run.
HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_requested_ = true;
  }
  queue_changed_.notify_all();
  if (main_thread_.joinable()) {
    if (main_thread_.get_id() == std::this_thread::get_id()) {
      main_thread_.detach();
    } else {
      main_thread_.join();
    }
  }
  std::unique_ptr<Runtime> runtime;
  {
    std::lock_guard lock(runtime_mutex_);
    // Moved out so that runtime_mutex_ is not held during the shutdown.
    runtime = std::move(runtime_);
  }
  if (runtime) runtime->shutdown();
  state_.clear();
}

Runtime &HeadlessApp::runtime() {
  std::lock_guard lock(runtime_mutex_);
  // Built on first use, so an app that never asks for the runtime does not create one. The lock
  // keeps two first callers from building two.
  if (!runtime_) runtime_ = std::make_unique<Runtime>(options_.workers, options_.blocking_threads);
  return *runtime_;
}

bool HeadlessApp::is_main_thread() const {
  // The lock matters at start-up: start holds it while it creates the thread and stores its id, so
  // a set-up step that asks at once waits until the id is there. Before start the id matches no
  // thread and the answer is false.
  std::lock_guard lock(queue_mutex_);
  return std::this_thread::get_id() == main_thread_id_;
}

Status HeadlessApp::run_on_main_thread(std::function<void()> work) {
  // Notified under the lock: the work may end the run, and the app may be destroyed as soon as
  // the lock is free, so nothing of it may be touched after.
  std::lock_guard lock(queue_mutex_);
  // Work is refused once a stop is requested, even if the loop is still finishing a task. Before
  // start it is accepted and waits in the queue. A call from the main thread is queued too, never
  // run inline.
  if (loop_ended_ || stop_requested_) return failure(kLoopEnded);
  queue_.push_back(std::move(work));
  queue_changed_.notify_all();
  return {};
}

void HeadlessApp::record(std::function<void(Recording &)> change) {
  std::lock_guard lock(record_mutex_);
  // The change runs at once under record_mutex_, so it may capture locals by reference, but it
  // must not call record, emit or recording, which would lock the same mutex again.
  change(recording_);
}

Status HeadlessApp::emit(std::string_view event, std::string payload_json) {
  EmittedEvent emitted{std::string(event), std::move(payload_json)};
  std::vector<std::function<void(const EmittedEvent &)>> listeners;
  {
    std::lock_guard lock(record_mutex_);
    recording_.events.push_back(emitted);
    // Listeners are called from a copy with the lock free, so they may emit again, read the
    // recording or add listeners. The event is already recorded when they run.
    listeners = listeners_;
  }
  for (const auto &listener : listeners) listener(emitted);
  return {};
}

Expected<std::shared_ptr<Window>> HeadlessApp::create_window(WindowSpec spec) {
  // Held from the check to the insertion, so two threads cannot both create the same label. record
  // then takes record_mutex_ inside shell_mutex_; code that holds record_mutex_ must therefore not
  // ask for shell_mutex_.
  std::lock_guard lock(shell_mutex_);
  if (windows_.contains(spec.window.label))
    return failure("a window labelled " + spec.window.label + " already exists");
  auto created = std::make_shared<HeadlessWindow>(*this, spec);
  windows_.emplace(spec.window.label, created);
  // The spec is moved only here, after its label has served as the map key. A refused duplicate is
  // not recorded.
  record([&](Recording &r) { r.created_windows.push_back(std::move(spec)); });
  return created;
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(shell_mutex_);
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

Expected<std::filesystem::path> HeadlessApp::app_data_dir() {
  if (options_.data_dir.empty()) return failure("no application data directory");
  return options_.data_dir;
}

Expected<std::filesystem::path> HeadlessApp::app_log_dir() {
  if (options_.log_dir.empty()) return failure("no application log directory");
  return options_.log_dir;
}

// The caller must hold shell_mutex_ for as long as it uses the pointer, because set_menu replaces
// the items it points into. The search uses a stack, so later entries are visited first and, among
// equal ids, the last in the menu is found. Submenus and predefined items never match themselves,
// but their children are searched.
std::optional<MenuItem *> HeadlessApp::find_item(std::string_view id) {
  std::vector<MenuItem *> pending;
  for (auto &item : menu_.items) pending.push_back(&item);
  while (!pending.empty()) {
    MenuItem *item = pending.back();
    pending.pop_back();
    if (item->kind != MenuItem::Kind::Submenu && item->kind != MenuItem::Kind::Predefined && item->id == id)
      return item;
    for (auto &child : item->items) pending.push_back(&child);
  }
  return std::nullopt;
}

Status HeadlessApp::set_menu(Menu menu) {
  {
    std::lock_guard lock(shell_mutex_);
    // The app keeps its own copy, whose check marks change later; the recorded menu stays as it
    // was given.
    menu_ = menu;
  }
  record([&](Recording &r) { r.menus.push_back(std::move(menu)); });
  return {};
}

Status HeadlessApp::set_menu_item_checked(std::string_view id, bool checked) {
  {
    std::lock_guard lock(shell_mutex_);
    auto item = find_item(id);
    // An item of another kind fails just like an unknown id, and neither attempt is recorded.
    if (!item || (*item)->kind != MenuItem::Kind::Check) return failure("no check item " + std::string(id));
    (*item)->checked = checked;
  }
  record([&](Recording &r) { r.checked_items.push_back(std::string(id) + (checked ? " true" : " false")); });
  return {};
}

Expected<bool> HeadlessApp::menu_item_checked(std::string_view id) {
  std::lock_guard lock(shell_mutex_);
  auto item = find_item(id);
  if (!item || (*item)->kind != MenuItem::Kind::Check) return failure("no check item " + std::string(id));
  return (*item)->checked;
}

Status HeadlessApp::set_status_text(std::optional<StatusText> text) {
  record([&](Recording &r) { r.status_texts.push_back(std::move(text)); });
  return {};
}

void HeadlessApp::on_status_activated(std::function<void()> handler) {
  std::lock_guard lock(shell_mutex_);
  status_handler_ = std::move(handler);
}

Status HeadlessApp::set_media_metadata(std::optional<MediaMetadata> metadata) {
  record([&](Recording &r) { r.media_metadata.push_back(std::move(metadata)); });
  return {};
}

Status HeadlessApp::set_playback_state(PlaybackState state) {
  {
    std::lock_guard lock(shell_mutex_);
    playback_state_ = state;
  }
  record([&](Recording &r) { r.playback_states.push_back(state); });
  return {};
}

Expected<PlaybackState> HeadlessApp::playback_state() {
  std::lock_guard lock(shell_mutex_);
  return playback_state_;
}

void HeadlessApp::on_media_command(MediaCommandHandler handler) {
  std::lock_guard lock(shell_mutex_);
  media_handler_ = std::move(handler);
}

Status HeadlessApp::open_url(std::string_view url) {
  std::optional<std::string> failure_text;
  {
    std::lock_guard lock(shell_mutex_);
    failure_text = open_failure_;
  }
  // A simulated failure returns before the recording, so opened lists only the requests that
  // succeeded.
  if (failure_text) return failure(*failure_text);
  record([&](Recording &r) { r.opened.emplace_back(url); });
  return {};
}

// Shares the failure setting and the list of opened items with open_url.
Status HeadlessApp::open_path(const std::filesystem::path &path) { return open_url(path.string()); }

void HeadlessApp::save_file_dialog(SaveDialogOptions options,
                                   std::function<void(std::optional<std::filesystem::path>)> done) {
  record([&](Recording &r) { r.dialogs.push_back("save " + options.title); });
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(shell_mutex_);
    // The answer is fixed when the dialog is requested; a later set_save_dialog_answer does not
    // affect one already queued.
    answer = save_answer_;
  }
  auto queued = run_on_main_thread([done, answer] { done(answer); });
  // When the queue takes no more work, the callback runs at once on the calling thread with none,
  // as if the user had cancelled.
  if (!queued) done(std::nullopt);
}

void HeadlessApp::message_dialog(MessageDialogOptions options, std::function<void()> done) {
  record([&](Recording &r) { r.dialogs.push_back("message " + options.title + ": " + options.message); });
  // An empty callback must not be queued, since calling an empty std::function throws.
  if (!done) return;
  auto queued = run_on_main_thread(done);
  if (!queued) done();
}

Expected<std::vector<std::string>> HeadlessApp::launch_links() {
  if (options_.launch_links_fail) return failure("the launch links are not available");
  return scheme_links(options_.arguments, context_.config.deep_link_schemes);
}

void HeadlessApp::on_deep_link(DeepLinkHandler handler) { deep_links_.listen(*this, std::move(handler)); }

void HeadlessApp::request_exit(int code) {
  (void)run_on_main_thread([this, code] {
    RunEvent event{RunEvent::Kind::ExitRequested, code, {}};
    dispatch_run_event(event);
  });
}

// Main thread only. An exit request goes to the handler first, which can stop it by setting
// exit_prevented; otherwise Exit follows and the loop is told to stop. A code of 3 becomes exit
// status 3, and no code becomes 0.
void HeadlessApp::dispatch_run_event(RunEvent &event) {
  if (run_handler_) run_handler_(*this, event);
  if (event.kind != RunEvent::Kind::ExitRequested || event.exit_prevented) return;
  RunEvent exit_event{RunEvent::Kind::Exit, event.exit_code, {}};
  if (run_handler_) run_handler_(*this, exit_event);
  // Taken only after the handlers, which may queue work themselves. Such work is accepted but
  // dropped, since the loop checks for the stop before it takes the next task. For the same reason
  // no notification is needed here: the loop's own thread sets the flag.
  std::lock_guard lock(queue_mutex_);
  exit_status_ = event.exit_code.value_or(0);
  stop_requested_ = true;
}

void HeadlessApp::main_loop(RunEventHandler handler, std::shared_ptr<std::promise<Status>> started) {
  run_handler_ = std::move(handler);
  Status setup_result;
  if (builder_.setup) setup_result = builder_.setup(*this);
  if (!setup_result) {
    std::string message = "Failed to setup app: " + setup_result.error();
    report_panic(message);
    {
      // The end of the loop is stored before the promise is set, so a caller that sees start fail
      // can read exit status 101 straight away.
      std::lock_guard lock(queue_mutex_);
      exit_status_ = 101;
      loop_ended_ = true;
    }
    queue_changed_.notify_all();
    started->set_value(failure(std::move(message)));
    return;
  }
  // start is released before Ready is dispatched, so it may return while the Ready handler is
  // still running. Queued tasks run only after that handler.
  started->set_value({});
  RunEvent ready{RunEvent::Kind::Ready, std::nullopt, {}};
  dispatch_run_event(ready);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return stop_requested_ || !queue_.empty(); });
      // A stop goes before waiting work: with three tasks queued behind the one that requests the
      // exit, none of the three runs.
      if (stop_requested_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the queue unlocked, so the task can queue more work.
    work();
  }
  // Receives the unrun tasks, so that they are destroyed after the lock is released. What they
  // captured may call back into the app when destroyed, and queue_mutex_ is not recursive.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    loop_ended_ = true;
    // Still unset when the destructor asked for the stop and no exit was dispatched; the status is
    // then 0.
    if (!exit_status_) exit_status_ = 0;
    dropped.swap(queue_);
  }
  queue_changed_.notify_all();
}

Status HeadlessApp::start(RunEventHandler handler) {
  auto started = std::make_shared<std::promise<Status>>();
  auto result = started->get_future();
  {
    std::lock_guard lock(queue_mutex_);
    // The thread stays joinable after its loop has ended, so an app can be started only once, even
    // after a failed set-up.
    if (main_thread_.joinable()) return failure("the event loop was already started");
    main_thread_ = std::thread(
        [this, handler = std::move(handler), started]() mutable { main_loop(std::move(handler), started); });
    main_thread_id_ = main_thread_.get_id();
  }
  return result.get();
}

int HeadlessApp::run(RunEventHandler handler) {
  (void)start(std::move(handler));
  return wait_for_exit();
}

int HeadlessApp::wait_for_exit() {
  std::unique_lock lock(queue_mutex_);
  // Needs a started loop, because only main_loop sets loop_ended_.
  queue_changed_.wait(lock, [this] { return loop_ended_; });
  return exit_status_.value_or(0);
}

std::optional<int> HeadlessApp::exit_status() const {
  std::lock_guard lock(queue_mutex_);
  // dispatch_run_event stores the status while the loop is still running; it is held back until
  // the loop has really ended.
  if (!loop_ended_) return std::nullopt;
  return exit_status_;
}

// Returns false at once if the queue refuses the work. Called on the main thread it would use up
// the whole wait limit, as the work cannot begin until the current task returns.
bool HeadlessApp::on_main_and_wait(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto queued = run_on_main_thread([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (!queued) return false;
  return finished.wait_for(options_.wait_limit) == std::future_status::ready;
}

void HeadlessApp::invoke_async(std::string_view window, std::string command, std::string payload_json,
                               std::function<void(Response)> done) {
  // Shared so that the call is still at hand when the queue refuses the task, and its reply can be
  // rejected below on the calling thread.
  auto call = std::make_shared<Invoke>(
      Invoke{std::move(command), std::move(payload_json), std::string(window), Reply(std::move(done))});
  auto queued = run_on_main_thread([this, call] {
    Invoke invoke = std::move(*call);
    // A command handler that returns true has taken over the reply. False, or no handler at all,
    // rejects the call as an unknown command.
    bool handled = builder_.commands && builder_.commands(invoke);
    if (!handled) invoke.reply.reject_text(unknown_command_text(invoke.command));
  });
  if (!queued) call->reply.reject_text(kLoopEnded);
}

InvokeResult HeadlessApp::invoke(std::string_view window, std::string command, std::string payload_json) {
  // Shared with the callback, so an answer that comes after the time limit still has a promise to
  // go into. The caller has by then received a result with answered false.
  auto answer = std::make_shared<std::promise<Response>>();
  auto future = answer->get_future();
  invoke_async(window, std::move(command), std::move(payload_json),
               [answer](Response response) { answer->set_value(std::move(response)); });
  if (future.wait_for(options_.wait_limit) != std::future_status::ready) return {};
  return {future.get(), true};
}

SchemeResponse HeadlessApp::fetch(SchemeRequest request) {
  SchemeResponse response{404, {}, {}};
  auto colon = request.url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  on_main_and_wait([&] {
    // Checked first, so a registered scheme of the same name is never reached. Among registered
    // schemes the first match wins.
    if (scheme == kAppScheme) {
      response = serve_app_asset(context_, request);
      return;
    }
    for (const auto &registered : builder_.schemes) {
      if (registered.name == scheme) {
        response = registered.handler(*this, request);
        return;
      }
    }
  });
  return response;
}

void HeadlessApp::deliver_second_launch(std::vector<std::string> args, std::string cwd) {
  on_main_and_wait([&] {
    // The links are read from args here, before the next line moves args away.
    deep_links_.deliver(*this, scheme_links(args, context_.config.deep_link_schemes));
    if (builder_.single_instance) builder_.single_instance(*this, std::move(args), std::move(cwd));
  });
}

void HeadlessApp::deliver_open_urls(std::vector<std::string> urls) {
  on_main_and_wait([&] {
    RunEvent event{RunEvent::Kind::Opened, std::nullopt, std::move(urls)};
    dispatch_run_event(event);
  });
}

void HeadlessApp::deliver_reopen() {
  on_main_and_wait([&] {
    RunEvent event{RunEvent::Kind::Reopen, std::nullopt, {}};
    dispatch_run_event(event);
  });
}

void HeadlessApp::deliver_deep_links(std::vector<std::string> urls) {
  on_main_and_wait([&] { deep_links_.deliver(*this, std::move(urls)); });
}

void HeadlessApp::deliver_window_event(std::string_view label, WindowEvent event) {
  // The cast is valid because the map holds only HeadlessWindow objects.
  auto target = std::static_pointer_cast<HeadlessWindow>(window(label));
  if (!target) return;
  on_main_and_wait([&] {
    // The state is updated before anyone is told, so a Resized handler that calls inner_size gets
    // the new size.
    target->apply(event);
    if (builder_.window_event) builder_.window_event(*target, event);
    for (const auto &listener : target->listeners()) listener(*target, event);
  });
}

// The handlers run while the window is still in the map and can look it up. Afterwards a secondary
// window is removed, which frees its label for a new one. The main window stays in the map and its
// closing becomes an exit request without a code, which the run handler may prevent.
void HeadlessApp::close_window(const std::string &label) {
  auto target = std::static_pointer_cast<HeadlessWindow>(window(label));
  if (!target) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (builder_.window_event) builder_.window_event(*target, event);
  for (const auto &listener : target->listeners()) listener(*target, event);
  if (label != kMainWindowLabel) {
    std::lock_guard lock(shell_mutex_);
    windows_.erase(label);
    return;
  }
  RunEvent quit{RunEvent::Kind::ExitRequested, std::nullopt, {}};
  dispatch_run_event(quit);
}

void HeadlessApp::click_menu(std::string id) {
  on_main_and_wait([&] {
    {
      std::lock_guard lock(shell_mutex_);
      auto item = find_item(id);
      // Toggled before the handler runs, so menu_item_checked already answers with the new state
      // there. The lock is released first because that call takes it too. Unlike
      // set_menu_item_checked, a click is not recorded, and an unknown id still reaches the
      // handler.
      if (item && (*item)->kind == MenuItem::Kind::Check) (*item)->checked = !(*item)->checked;
    }
    if (builder_.menu_event) builder_.menu_event(*this, id);
  });
}

void HeadlessApp::click_status() {
  on_main_and_wait([&] {
    std::function<void()> handler;
    {
      std::lock_guard lock(shell_mutex_);
      // Copied so that the handler runs unlocked and may replace itself through
      // on_status_activated.
      handler = status_handler_;
    }
    if (handler) handler();
  });
}

MediaCommandResult HeadlessApp::press_media_key(MediaCommand command) {
  // Remains the answer when no handler is registered or the queue refuses the work.
  MediaCommandResult result = MediaCommandResult::Failed;
  on_main_and_wait([&] {
    MediaCommandHandler handler;
    {
      std::lock_guard lock(shell_mutex_);
      handler = media_handler_;
    }
    if (handler) result = handler(command);
  });
  return result;
}

void HeadlessApp::deliver_exit_request(std::optional<int> code) {
  on_main_and_wait([&] {
    RunEvent event{RunEvent::Kind::ExitRequested, code, {}};
    dispatch_run_event(event);
  });
}

void HeadlessApp::on_event(std::function<void(const EmittedEvent &)> listener) {
  std::lock_guard lock(record_mutex_);
  listeners_.push_back(std::move(listener));
}

void HeadlessApp::set_save_dialog_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(shell_mutex_);
  save_answer_ = std::move(answer);
}

void HeadlessApp::set_open_failure(std::optional<std::string> text) {
  std::lock_guard lock(shell_mutex_);
  open_failure_ = std::move(text);
}

void HeadlessApp::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(shell_mutex_);
  monitor_ = std::move(monitor);
}

bool HeadlessApp::settle() {
  // The empty task goes to the back of the queue, so everything queued earlier has run before it.
  // Work that those tasks queue in turn may land behind it and still be waiting.
  return on_main_and_wait([] {});
}

Recording HeadlessApp::recording() const {
  std::lock_guard lock(record_mutex_);
  // A copy taken under the lock; later requests do not show up in it.
  return recording_;
}

}  // namespace platform::headless
