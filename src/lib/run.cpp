/*
 * Assembles the desktop application and steers it from launch to exit. `run` has build_application
 * make the builder and the context and pass both to the backend's factory; `setup` then registers
 * shared objects in the application's state, where the later handlers find them by type. Handlers
 * that are given no application get it through AppSlot. At exit a request may be held back several
 * times, for the update or for the log's hand-shake, and the one that gets through marks the store
 * and flushes the log.
 */
#include "lib/run.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "diagnostics/exit_handshake.h"
#include "diagnostics/operation.h"
#include "lib/app_icon.h"
#include "lib/command_groups.h"
#include "lib/content_policy.h"
#include "lib/cover_scheme.h"
#include "lib/host.h"
#include "lib/sign_in.h"
#include "platform/panic.h"
#include "repository/repository.h"
#include "support/build_identity.h"
#if QV_HAVE_DESKTOP_WINDOW
#include "desktop_window/reveal.h"
#include "desktop_window/startup_script.h"
#include "desktop_window/window_size.h"
#endif
#if QV_HAVE_EXTERNAL_FILES
#include "external_files/external_files.h"
#endif
#if QV_HAVE_NETWORK
#include "network/network_settings.h"
#endif
#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
#include "desktop_menu/desktop_menu.h"
#include "lib/menu_access.h"
#endif

namespace lib {

namespace {

// 8 x 1024 x 1024 bytes, the 8 MiB named in the panic text of build_context_on_large_stack; change
// both together.
constexpr std::size_t kContextStackBytes = 8'388'608;
constexpr std::string_view kSessionEnded = "app.session.ended";

// ---- Files opened from outside and activation -----------------------------------------------

void activate(platform::App &app) {
#if QV_HAVE_DESKTOP_WINDOW
  desktop_window::activate(app);
#else
  (void)app;
#endif
}

#if QV_HAVE_EXTERNAL_FILES
// Queues a batch and tells the page; the event goes out even for an empty batch.
void enqueue_files(platform::App &app, const std::vector<std::filesystem::path> &paths, std::string_view source) {
  // Without a registered inbox the batch is dropped and no event goes out.
  auto inbox = app.state().get<external_files::ExternalFiles>();
  if (!inbox) return;
  // The batch is queued before the event is sent, so a page that reads the inbox on hearing it
  // finds the files.
  inbox->enqueue(paths, source);
  (void)app.emit(external_files::kExternalFilesEvent, "null");
}
#endif

// Keeps only the URLs that file_url_path turns into a path. If one of three URLs yields a path, a
// batch of one is queued; if none does, there is no event and the window stays where it is.
void on_open_urls(platform::App &app, const std::vector<std::string> &urls) {
#if QV_HAVE_EXTERNAL_FILES
  std::vector<std::filesystem::path> paths;
  for (const auto &url : urls) {
    if (auto path = external_files::file_url_path(url)) paths.push_back(std::move(*path));
  }
  if (paths.empty()) return;
  enqueue_files(app, paths, "open");
  activate(app);
#else
  (void)app;
  (void)urls;
#endif
}

// Unlike on_open_urls, this brings the window forward even when the second launch names no file;
// the empty batch still sends its event.
void on_second_launch(platform::App &app, std::vector<std::string> args, std::string cwd) {
  activate(app);
#if QV_HAVE_EXTERNAL_FILES
  enqueue_files(app, external_files::argument_paths(args, cwd), "open");
#else
  (void)args;
  (void)cwd;
#endif
}

// The handlers are registered before the application exists; the set-up step, which runs
// before any window or call can exist, tells them which application they serve.
struct AppSlot {
  // Null until the set-up step stores the pointer, so readers must test it; atomic so that a
  // handler may read it on another thread.
  std::atomic<platform::App *> app{nullptr};
};

void on_window_event(platform::App &app, platform::Window &window, const platform::WindowEvent &event) {
#if QV_HAVE_EXTERNAL_FILES
  using Kind = platform::WindowEvent::Kind;
  // Drags over other windows are neither reported nor queued.
  if (window.label() != platform::kMainWindowLabel) return;
  // The page follows the drag as it happens; the dropped files come as a batch of the inbox.
  std::string_view type = event.kind == Kind::DragEnter   ? "enter"
                          : event.kind == Kind::DragLeave ? "leave"
                          : event.kind == Kind::DragDrop  ? "drop"
                                                          : "";
  // An empty type stands for every event kind other than the three drag kinds.
  if (type.empty()) return;
  (void)app.emit(external_files::kWindowDragEvent, nlohmann::json{{"type", type}}.dump());
  // A drop therefore sends two events: first the drag event with type "drop", then the inbox event
  // from enqueue_files.
  if (event.kind == Kind::DragDrop) enqueue_files(app, event.paths, "drop");
#else
  (void)app;
  (void)window;
  (void)event;
#endif
}

// Covers of the current profile's books, looked up in the store of AppState.
platform::SchemeResponse serve_cover(platform::App &app, const platform::SchemeRequest &request) {
  // The lookup below borrows this local by reference, so it may only be called before
  // cover_scheme::handle returns.
  auto state = app.state().get<AppState>();
  return cover_scheme::handle(request, [&state](std::string_view local_book_id) -> Result<cover_scheme::CoverFile> {
    // Before AppState is registered, a lookup fails with COVER_NOT_FOUND.
    if (!state) return fail("COVER_NOT_FOUND", "The cover is not available.");
    auto cover = repository::cover_resource(*state->storage, local_book_id);
    if (!cover) return std::unexpected(cover.error());
    return cover_scheme::CoverFile{std::move(cover->path), std::move(cover->content_type)};
  });
}

// ---- Set-up --------------------------------------------------------------------------------

#if QV_HAVE_NETWORK
// The loopback relay the webview's traffic goes through while the proxy bypass is in force;
// kept for the whole run.
struct WebviewRelay {
  std::shared_ptr<direct_proxy::Relay> relay;
};
#endif

#if QV_HAVE_UPDATES
// The held update as the exit path sees it; the state lives until the process ends.
std::shared_ptr<ExitUpdate> exit_update_of(std::shared_ptr<AppState> state) {
  auto update = std::make_shared<ExitUpdate>();
  update->is_ready = [state] { return state->updates.is_ready(); };
  // The installation's result is dropped, because the exit goes ahead whether or not it succeeded.
  // `host` lives only for this blocking call.
  update->install = [state](platform::App &target) {
    updates::UpdateHost host;
    host.emit_progress = [&target](const updates::DownloadProgress &progress) {
      (void)target.emit(updates::kDownloadProgressEvent, progress.to_json().dump());
    };
    (void)state->updates.install(host, false);
  };
  return update;
}
#endif

// The order follows what each step needs: diagnostics before the first startup_step, AppState
// before the window and the menu that look it up. The first failure returns its text and skips the
// rest; objects registered by then are not taken out again here.
platform::Status setup(platform::App &app, const LaunchOptions &options) {
#if QV_HAVE_EXTERNAL_FILES
  auto inbox = std::make_shared<external_files::ExternalFiles>();
  // Queued directly rather than through enqueue_files: the inbox is not registered yet and there
  // is no window to hear an event.
  inbox->enqueue(external_files::argument_paths(app.launch_arguments(), app.launch_directory()), "open");
  app.state().manage(inbox);
#endif

  auto host = std::make_shared<DiagnosticsHost>(DiagnosticsHost{make_diagnostics_host(app)});
  app.state().manage(host);
  app.state().manage(
      std::make_shared<diagnostics::Diagnostics>(diagnostics::initialize(host->host, options.log_options)));

#if QV_HAVE_DESKTOP_WINDOW
  // A level text that parse_level does not know is recorded as info.
  auto startup = std::make_shared<desktop_window::Startup>([](std::string_view level, std::string_view event) {
    diagnostics::record(diagnostics::parse_level(level).value_or(diagnostics::Level::info), "app", event, std::nullopt,
                        nlohmann::json::object());
  });
  auto expansion = std::make_shared<desktop_window::ReaderExpansion>();
  app.state().manage(startup);
  app.state().manage(expansion);
#endif

  auto data_dir = app.app_data_dir();
  if (!data_dir) return platform::failure(data_dir.error());

  auto make_state = options.make_state ? options.make_state : AppState::make;
  auto state = diagnostics::startup_step("app_state.initialize",
                                         [&] { return make_state(*data_dir, app.runtime().io().get_executor()); });
  if (!state) return platform::failure(state.error().message);
  app.state().manage(*state);
  // The launch's own ExitUpdate wins over the update manager's. When neither is there, none is
  // registered and on_exit_requested skips its update checks.
  if (options.make_exit_update) {
    app.state().manage(options.make_exit_update(*state));
  } else {
#if QV_HAVE_UPDATES
    app.state().manage(exit_update_of(*state));
#endif
  }

  const auto &windows = app.context().config.windows;
  auto config = std::ranges::find(windows, platform::kMainWindowLabel, &platform::WindowConfig::label);
  if (config == windows.end()) return platform::failure("main window configuration is missing");

  platform::WindowSpec spec;
  // A copy, since the configured entry belongs to the application's context and `spec` is moved
  // away below.
  spec.window = *config;
#if QV_HAVE_DESKTOP_WINDOW
  spec.initialization_scripts.push_back(desktop_window::initialization_script());
#endif
  // Every request to open a new window is refused, whatever its address.
  spec.on_new_window = [](const std::string &) { return platform::NewWindowResponse::Deny; };
#if QV_HAVE_NETWORK
  auto network = network::webview_configuration(network::bypass_in_force(), app.is_main_thread(),
                                                app.runtime().io().get_executor());
  if (!network) return platform::failure(network.error().message);
  spec.network = network->config;
  // A relay comes back only in some configurations. Registering it keeps it alive after the local
  // `network` goes out of scope at the end of the set-up.
  if (network->relay) app.state().manage(std::make_shared<WebviewRelay>(WebviewRelay{network->relay}));
#endif

  auto window = diagnostics::startup_step("window.build", [&] { return app.create_window(std::move(spec)); });
  if (!window) return platform::failure(window.error());

#if QV_HAVE_DESKTOP_WINDOW
  desktop_window::apply_effects(*startup, **window);
  desktop_window::restore_size(*window, *data_dir, expansion);
#endif
#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
  auto menu = diagnostics::startup_step("menu.install",
                                        [&] { return desktop_menu::install(app, "en", menu_network_access(app)); });
  if (!menu) return platform::failure(menu.error());
#endif
#if QV_HAVE_DESKTOP_WINDOW
  desktop_window::schedule_reveal_fallback(app, startup, *window);
#endif

  // The handler is registered before the launch links are read, so a link that arrives in between
  // already has a receiver.
  app.on_deep_link([](platform::App &target, std::vector<std::string> urls) { on_links(target, urls); });
  if (auto links = app.launch_links()) on_links(app, *links);
  return {};
}

// ---- Exit ----------------------------------------------------------------------------------

// The held update is installed at exit: the page's last log batch first, then the store's
// clean-shutdown mark, then the installation (skipped when the mark failed), then an exit
// request with status 0 whatever happened.
void start_exit_update(platform::App &app, std::shared_ptr<ExitUpdate> update) {
  // The work runs as a task so that the exit handler can return at once; the task holds its own
  // reference to `update`.
  app.runtime().spawn([&app, update] {
    if (auto host = app.state().get<DiagnosticsHost>()) {
      // A failed flush must not end the task: `end` would not be reached, the phase would stay
      // Running, and on_exit_requested would hold every later request that has no status.
      try {
        app.runtime().spawn_blocking([host] { diagnostics::flush_frontend(host->host); }).get();
      } catch (...) {
      }
    }
    auto state = app.state().get<AppState>();
    if (state && prepare_for_update_inner(*state)) update->install(app);
    // Leaving Running comes before the exit request, so that the update no longer holds back
    // requests without a status.
    update->end();
    app.request_exit(0);
  });
}

// Decides whether an exit goes ahead. Say a package is ready and a request without a status
// arrives: the phase goes from Idle to Running, the request is held and the task starts. A second
// such request finds Running and is held too. The task's own request_exit(0) carries a status, so
// it skips the update part and goes straight to the log's hand-shake.
void on_exit_requested(platform::App &app, platform::RunEvent &event) {
  // Tests whether a status is present, not whether it is zero: a status of 0 also skips this
  // block.
  if (!event.exit_code) {
    auto update = app.state().get<ExitUpdate>();
    if (update && update->phase() == ExitUpdate::Phase::Running) {
      event.prevent_exit();
      return;
    }
    // `begin` stands last because it changes the phase; it must not run unless a package is ready,
    // or the single attempt would be used up.
    if (update && update->phase() == ExitUpdate::Phase::Idle && update->is_ready && update->is_ready() &&
        update->begin()) {
      event.prevent_exit();
      start_exit_update(app, update);
      return;
    }
  }
  if (auto host = app.state().get<DiagnosticsHost>()) {
    // A missing status is passed on as missing, so the log can tell it from a status of 0.
    std::optional<std::int32_t> code;
    if (event.exit_code) code = static_cast<std::int32_t>(*event.exit_code);
    if (diagnostics::defer_exit(host->host, code)) {
      event.prevent_exit();
      return;
    }
  }
  // Only a request that was not held gets here, so a held one writes neither the mark nor the
  // session-end record.
  if (auto state = app.state().get<AppState>()) (void)state->storage->mark_clean_shutdown();
  diagnostics::record(diagnostics::Level::info, "app", kSessionEnded, std::nullopt, nlohmann::json::object());
  // Flushing follows the last record so that this record is included.
  if (diagnostics::global()) diagnostics::flush();
}

void run_context_thread(void *argument);

// Carries the maker to the context thread and the result back. It lives on the stack of
// build_context_on_large_stack, which must join the thread before it reads `result` or returns.
struct ContextJob {
  const std::function<platform::Context()> *make;
  std::optional<platform::Context> result;
};

void *context_thread_main(void *argument) {
  run_context_thread(argument);
  return nullptr;
}

void run_context_thread(void *argument) {
  auto *job = static_cast<ContextJob *>(argument);
  // An exception leaving a thread's start function would terminate the process; here it becomes an
  // empty result that the caller can report.
  try {
    job->result = (*job->make)();
  } catch (...) {
    job->result.reset();
  }
}

}  // namespace

// ---- ExitUpdate ----------------------------------------------------------------------------

bool ExitUpdate::begin() {
  // Test and change happen under one lock, so of two simultaneous callers only one gets true. Done
  // also gives false, which is why an installation is not tried again.
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Idle) return false;
  phase_ = Phase::Running;
  return true;
}

void ExitUpdate::end() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Done;
}

ExitUpdate::Phase ExitUpdate::phase() const {
  // The answer is a snapshot that may be outdated once the lock is released; `begin` therefore
  // checks the phase again itself.
  std::lock_guard lock(mutex_);
  return phase_;
}

// ---- Start ---------------------------------------------------------------------------------

platform::Context application_context() {
  platform::Context context;
  auto &config = context.config;
  config.identifier = std::string(build_identity::kAppIdentifier);
  config.product_name = std::string(build_identity::kProductName);
  config.version = std::string(build_identity::kVersion);
  platform::WindowConfig main;
  main.label = std::string(platform::kMainWindowLabel);
  main.url = "index.html";
  main.title = "Quorvel";
  main.width = 1180;
  main.height = 760;
  main.min_width = 800;
  main.min_height = 600;
  main.visible = false;
  main.decorations = false;
  config.windows.push_back(std::move(main));
  config.deep_link_schemes = {"quorvel"};
  config.updater_pubkey = std::string(build_identity::kUpdaterPubkey);
  config.content_security_policy = production_content_security_policy();
  config.icon_pngs = app_icon_pngs();
  return context;
}

std::optional<platform::Context> build_context_on_large_stack(const std::function<platform::Context()> &make) {
  ContextJob job{&make, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, context_thread_main, &job);
  // The attributes are needed only while the thread is being created, so they can go before it has
  // finished.
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error number directly, and on failure there is no thread to join.
  if (created != 0) platform::panic("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  // The join makes the thread's write to `job.result` visible here and ends its use of `job`.
  pthread_join(thread, nullptr);
  // A member of a local is not moved implicitly on return, so without std::move the context would
  // be copied.
  return std::move(job.result);
}

platform::Builder make_builder(LaunchOptions options, std::shared_ptr<const CommandTable> commands) {
  platform::Builder builder;
  // Shared by the set-up, window-event and command handlers, so it lives as long as any of them.
  auto slot = std::make_shared<AppSlot>();
  builder.register_uri_scheme(std::string(cover_scheme::kScheme), serve_cover);
  builder.on_setup([options = std::move(options), slot](platform::App &app) {
    slot->app = &app;
    return setup(app, options);
  });
  builder.on_window_event([slot](platform::Window &window, const platform::WindowEvent &event) {
    // Window events that come before set-up has filled the slot are dropped.
    if (auto *app = slot->app.load()) on_window_event(*app, window, event);
  });
#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
  builder.on_menu_event([](platform::App &app, const std::string &id) {
    desktop_menu::handle_menu_event(app, id, menu_network_access(app));
  });
#else
  builder.on_menu_event([](platform::App &, const std::string &) {});
#endif
  builder.with_single_instance(on_second_launch);
  builder.with_facility(platform::Facility::DeepLink);
  builder.with_facility(platform::Facility::Dialog);
  builder.with_facility(platform::Facility::Opener);
  builder.with_facility(platform::Facility::Updater);
  builder.invoke_handler([commands, slot](platform::Invoke &invoke) {
    auto *app = slot->app.load();
    // A call before set-up still gets a reply, a rejection, so its caller is not left waiting.
    if (!app) {
      invoke.reply.reject_text("the application is not set up");
      return true;
    }
    return commands->handle(*app, invoke);
  });
  return builder;
}

// The event is passed on by mutable reference because on_exit_requested answers by calling
// prevent_exit on it.
void on_run_event(platform::App &app, platform::RunEvent &event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
    case Kind::ExitRequested:
      on_exit_requested(app, event);
      break;
    case Kind::Opened:
      on_open_urls(app, event.urls);
      break;
    case Kind::Reopen:
      activate(app);
      break;
    default:
      break;
  }
}

platform::Expected<std::shared_ptr<platform::App>> build_application(LaunchOptions options) {
  // The context maker and the factory are copied out first, because `options` is moved into
  // make_builder below.
  auto make_context = options.make_context ? options.make_context : application_context;
  auto factory = options.factory;
  auto commands = std::make_shared<const CommandTable>(build_command_table());
  auto builder = make_builder(std::move(options), commands);
  auto context = build_context_on_large_stack(make_context);
  if (!context) return platform::failure(kContextPanicked);
  auto app = factory(std::move(builder), std::move(*context));
  if (!app) return platform::failure("failed to build Quorvel desktop application: " + app.error());
  return app;
}

int run(LaunchOptions options) {
  auto app = build_application(std::move(options));
  if (!app) {
    // The context failure is recognised by its exact text. A factory error "x" arrives as "failed
    // to build Quorvel desktop application: x", does not match, and ends in the panic.
    if (app.error() == kContextPanicked) {
      std::fprintf(stderr, "%s\n", kContextPanicked);
      return 101;
    }
    platform::panic(app.error());
  }
  return (*app)->run(on_run_event);
}

}  // namespace lib
