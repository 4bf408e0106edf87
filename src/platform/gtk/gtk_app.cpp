// The application: GtkApplication with single-instance hand-over, the web context with its
// schemes, menus, dialogs, the browser opener and the exit sequence.
#include "platform/gtk/gtk_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/panic.h"
#include "support/uuid.h"

namespace platform::gtk {
namespace {

// Path under the application's origin where the bytes given to `keep_binary` are fetched; the id
// follows the last slash.
constexpr const char *kBinaryPath = "/__quorvel/binary/";
// Checked only when another binary is kept. There is no timer, so an unfetched entry can stay
// longer than this.
constexpr auto kBinaryLifetime = std::chrono::seconds(60);

// A closure queued to the main loop.
struct Queued {
  std::function<void()> work;
};

// Removing the source makes the closure run once. It is not deleted here: GLib calls `free_queued`
// when the source goes, which also covers a source dropped before it ran.
gboolean run_queued(gpointer data) {
  static_cast<Queued *>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<Queued *>(data); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Predefined {
  PredefinedItem item;
  const char *action;
  const char *accelerator;
};
// The menu code looks items up here to get their action name and shortcut. A predefined item
// without a row is left out of the menu, except the separator, which is handled before the lookup.
constexpr Predefined kPredefined[] = {
    {PredefinedItem::Undo, "qv-undo", "<Primary>z"},
    {PredefinedItem::Redo, "qv-redo", "<Primary><Shift>z"},
    {PredefinedItem::Cut, "qv-cut", "<Primary>x"},
    {PredefinedItem::Copy, "qv-copy", "<Primary>c"},
    {PredefinedItem::Paste, "qv-paste", "<Primary>v"},
    {PredefinedItem::SelectAll, "qv-select-all", "<Primary>a"},
    {PredefinedItem::Hide, "qv-hide", "<Primary>h"},
    {PredefinedItem::Quit, "qv-quit", "<Primary>q"},
    {PredefinedItem::CloseWindow, "qv-close-window", "<Primary>w"},
    {PredefinedItem::Fullscreen, "qv-fullscreen", nullptr},
    {PredefinedItem::Minimize, "qv-minimize", "<Primary>m"},
};

// Null means that the item is not an editing command, and the menu handler then goes on to its
// window and application actions.
const char *editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::Redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

// What a menu action needs when it fires.
struct ActionTarget {
  GtkShellApp *app;
  std::string id;
  // Empty for the application's own items, which go to the builder's `menu_event` with their `id`.
  std::optional<PredefinedItem> predefined;
  bool check = false;
};

void free_action_target(gpointer data, GClosure *) { delete static_cast<ActionTarget *>(data); }

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. The message
// is copied first because it belongs to the error.
std::string error_text(GError *error, const char *fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::string read_stream(GInputStream *stream) {
  std::string body;
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    // Zero is the end of the stream and a negative value a read error. Both end the loop, so after
    // an error the caller gets the part read so far.
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

// The web process gives back what it no longer holds before it grows large. A chapter of many
// megabytes is parsed, cleaned and parsed again as it opens, and with the engine's defaults (a
// 3 GB limit, measured every 30 seconds) the garbage of that stayed for the rest of the session.
// Above half of 1 GB the process collects and returns free memory at each measurement, above
// three quarters it also drops decoded caches. It is never killed for its size: a book being
// read must not vanish.
WebKitMemoryPressureSettings *web_memory_pressure_settings() {
  // With this limit the thresholds below come to 512 MB (0.5) and 768 MB (0.75).
  constexpr unsigned kLimitMb = 1024;
  WebKitMemoryPressureSettings *settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kLimitMb);
  // The strict threshold first: the conservative one must stay below it (the default strict one
  // is one half, so setting one half as conservative before it would be refused).
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5);
  return settings;
}

}  // namespace

// Translates a shortcut such as "CmdOrCtrl+Shift+S" into GTK's notation, here "<Primary><Shift>s".
// Modifiers are matched without regard to case, and one that is not known is dropped without an
// error.
std::string accelerator_for(const std::string &spec) {
  std::string result;
  std::string rest = spec;
  // A plus sign at the very end is the key, not a separator. "Ctrl++" yields "<Control>" and
  // leaves "+", where the second condition stops the loop.
  for (auto plus = rest.find('+'); plus != std::string::npos && plus + 1 < rest.size(); plus = rest.find('+')) {
    const std::string modifier = lower(rest.substr(0, plus));
    if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "cmd" || modifier == "super")
      result += "<Primary>";
    else if (modifier == "ctrl" || modifier == "control")
      result += "<Control>";
    else if (modifier == "shift")
      result += "<Shift>";
    else if (modifier == "alt" || modifier == "option")
      result += "<Alt>";
    rest = rest.substr(plus + 1);
  }
  // A single character is lowered and replaced by its GDK key name, so "+" becomes "plus". Longer
  // names such as "F11" are passed on unchanged and must already be GDK names.
  if (rest.size() == 1) {
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(rest[0]))));
    const char *name = gdk_keyval_name(keyval);
    result += name ? name : rest;
  } else {
    result += rest;
  }
  return result;
}

GtkShellApp::GtkShellApp(Builder builder, Context context, std::vector<std::string> arguments)
    : builder_(std::move(builder)), context_(std::move(context)) {
  for (auto &argument : arguments) {
    // The flag is taken out here, so neither the link search nor the arguments given to GTK see
    // it.
    if (argument == kAutomationFlag)
      automation_ = true;
    else
      arguments_.push_back(std::move(argument));
  }
  std::error_code error;
  launch_directory_ = std::filesystem::current_path(error);
  bridge_token_ = support::new_uuid_text();
  app_origin_ = kAppOrigin;
  // A first value, so that `is_main_thread` works before `run`, which sets it again for the thread
  // that runs the loop.
  main_thread_ = std::this_thread::get_id();
}

GtkShellApp::~GtkShellApp() {
  // The runtime is shut down before the state is cleared, so that the state is still there while
  // the runtime stops.
  if (runtime_) runtime_->shutdown();
  state_.clear();
}

Runtime &GtkShellApp::runtime() {
  // Created on first use. The lock makes concurrent first callers end up with one runtime.
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) runtime_ = std::make_unique<Runtime>();
  return *runtime_;
}

bool GtkShellApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Success means that the work is queued, not that it has run. Work queued before the loop starts
// waits for it; only after an exit, once the loop has returned, is it refused.
Status GtkShellApp::run_on_main_thread(std::function<void()> work) {
  if (exiting_ && !loop_running_) return failure("event loop has ended");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new Queued{std::move(work)}, free_queued);
  return {};
}

// The payload is already JSON and is encoded once more, so that the script holds it as a string
// literal: {"a":1} is passed as "{\"a\":1}". Both texts must be valid UTF-8, because `dump` throws
// on anything else.
Status GtkShellApp::emit(std::string_view event, std::string payload_json) {
  const std::string script = "window.__QUORVEL_NATIVE__&&window.__QUORVEL_NATIVE__.__dispatch(" +
                             nlohmann::json(std::string(event)).dump() + "," + nlohmann::json(payload_json).dump() +
                             ")";
  // The windows are copied under the lock and scripted after it is released. The shared pointers
  // keep them alive even if one is forgotten meanwhile.
  std::vector<std::shared_ptr<GtkShellWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto &[label, window] : windows_) targets.push_back(window);
  }
  for (auto &window : targets) {
    // The first failure ends the loop, so windows after it do not get the event.
    if (auto queued = window->eval(script); !queued) return queued;
  }
  return {};
}

Expected<std::shared_ptr<Window>> GtkShellApp::create_window(WindowSpec spec) {
  return on_main([&]() -> Expected<std::shared_ptr<Window>> {
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.contains(spec.window.label))
        return failure("a window labelled " + spec.window.label + " already exists");
    }
    // Windows can be created before or after the startup signal; whichever comes first creates the
    // one shared context.
    if (!web_context_) create_web_context();
    auto window = std::make_shared<GtkShellWindow>(*this, spec.window.label);
    {
      // Entered in the map before it is built, so that `window` and `window_for` can already find
      // it during the build. A failed build takes the entry out again, which frees the label for
      // another attempt.
      std::lock_guard lock(windows_mutex_);
      windows_.emplace(spec.window.label, window);
    }
    if (auto built = window->build(spec); !built) {
      forget_window(spec.window.label);
      return std::unexpected(built.error());
    }
    return std::shared_ptr<Window>(window);
  });
}

std::shared_ptr<Window> GtkShellApp::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

// Finds the window by the identity of its web view. A view that belongs to no window gives null,
// and `serve` then leaves the request's window label as it is.
std::shared_ptr<GtkShellWindow> GtkShellApp::window_for(WebKitWebView *view) {
  std::lock_guard lock(windows_mutex_);
  for (auto &[label, window] : windows_) {
    if (window->view() == view) return window;
  }
  return nullptr;
}

void GtkShellApp::forget_window(const std::string &label) {
  std::lock_guard lock(windows_mutex_);
  windows_.erase(label);
}

Expected<std::filesystem::path> GtkShellApp::app_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / context_.config.identifier;
}

Expected<std::filesystem::path> GtkShellApp::app_log_dir() {
  return std::filesystem::path(g_get_user_state_dir()) / context_.config.identifier / "logs";
}

// Absolute http and https pages are kept as they are; anything else is placed under the
// application's origin. An empty page becomes "index.html", and one leading slash is removed so
// that "/reader" does not give a double slash.
std::string GtkShellApp::start_url(const std::string &page) const {
  if (page.rfind("http://", 0) == 0 || page.rfind("https://", 0) == 0) return page;
  std::string path = page.empty() ? "index.html" : page;
  if (path.front() == '/') path.erase(0, 1);
  return app_origin_ + "/" + path;
}

// Holds the bytes until the page fetches them once under the returned id. Expired entries are
// cleared out before the new one is added, so binaries that were never fetched do not pile up as
// long as new ones arrive.
std::string GtkShellApp::keep_binary(std::vector<std::uint8_t> bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::string id = support::new_uuid_text();
  std::lock_guard lock(binaries_mutex_);
  std::erase_if(binaries_, [&](const auto &entry) { return now - entry.second.kept > kBinaryLifetime; });
  binaries_.emplace(id, Binary{std::move(bytes), now});
  return id;
}

// ---- Web context and schemes --------------------------------------------------------------

void GtkShellApp::create_web_context() {
  auto data_dir = std::filesystem::path(g_get_user_data_dir()) / context_.config.identifier / "webview";
  auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / context_.config.identifier / "webview";
  WebKitWebsiteDataManager *data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings *pressure = web_memory_pressure_settings();
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  // The context has its own copy of the settings by now, and it holds its own reference to the
  // data manager released next.
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(web_context_);
  std::vector<std::string> schemes{std::string(kAppScheme)};
  for (const auto &scheme : builder_.schemes) schemes.push_back(scheme.name);
  // The application's scheme and the builder's schemes share one callback; `serve` tells them
  // apart by name.
  for (const auto &scheme : schemes) {
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void GtkShellApp::on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer self) {
  auto *app = static_cast<GtkShellApp *>(self);
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // An automation session asks for a web view to drive. It is given the main window's existing
  // view rather than a new one, or null while there is no main window.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession *, gpointer data) -> WebKitWebView * {
                     auto main = static_cast<GtkShellApp *>(data)->window(kMainWindowLabel);
                     return main ? static_cast<GtkShellWindow *>(main.get())->view() : nullptr;
                   }),
                   app);
}

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest *request, gpointer self) {
  static_cast<GtkShellApp *>(self)->serve(request);
}

// Copies the request into the shell's own types, gets the answer from the scheme's handler and
// hands it back to WebKit. The handler runs inside this call, so a slow one holds up the thread
// that WebKit calls on.
void GtkShellApp::serve(WebKitURISchemeRequest *request) {
  SchemeRequest incoming;
  incoming.method =
      webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
  incoming.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) incoming.headers.push_back({name, value});
  }
  if (GInputStream *body = webkit_uri_scheme_request_get_http_body(request)) {
    const std::string bytes = read_stream(body);
    incoming.body.assign(bytes.begin(), bytes.end());
    // The body stream is handed over with a reference of its own, unlike the method, URI and
    // header values, which stay with the request.
    g_object_unref(body);
  }
  if (auto window = window_for(webkit_uri_scheme_request_get_web_view(request)))
    incoming.window_label = window->label();

  const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  SchemeResponse response;
  if (scheme == kAppScheme) {
    response = serve_app_scheme(incoming);
  } else {
    auto handler =
        std::find_if(builder_.schemes.begin(), builder_.schemes.end(), [&](const auto &s) { return s.name == scheme; });
    // A scheme without a handler gets a 404, so the request is still finished.
    response = handler != builder_.schemes.end() ? handler->handler(*this, incoming) : SchemeResponse{404, {}, {}};
  }

  // `g_bytes_new` copies the body, so the stream does not depend on `response`, which ends with
  // this function while WebKit may still be reading.
  GBytes *bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto &header : response.headers) {
    // WebKit takes the content type through its own setter. The header is also appended to the
    // list like the others, and its name is compared without regard to case.
    if (lower(header.name) == "content-type") webkit_uri_scheme_response_set_content_type(answer, header.value.c_str());
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  // The response takes over `headers`, which is why they are not released with the other objects
  // below.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

SchemeResponse GtkShellApp::serve_app_scheme(const SchemeRequest &request) {
  if (origin_of(request.url) == app_origin_) {
    std::string path = request.url.substr(app_origin_.size());
    // Query and fragment are cut off first, so they cannot become part of the id.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.rfind(kBinaryPath, 0) == 0) {
      std::lock_guard lock(binaries_mutex_);
      auto found = binaries_.find(path.substr(std::string_view(kBinaryPath).size()));
      if (found == binaries_.end()) return {404, {{"Content-Type", "text/plain"}}, {}};
      // The bytes are moved out and the entry erased under the same lock, so an id works once and
      // a second request for it gets a 404.
      SchemeResponse response{200, {{"Content-Type", "application/octet-stream"}}, std::move(found->second.bytes)};
      binaries_.erase(found);
      return response;
    }
  }
  return serve_app_asset(context_, request);
}

// ---- Menus ----------------------------------------------------------------------------------

void GtkShellApp::clear_menu_actions() {
  for (const auto &name : menu_actions_) {
    const std::string detailed = "app." + name;
    const char *none[] = {nullptr};
    gtk_application_set_accels_for_action(application_, detailed.c_str(), none);
    g_action_map_remove_action(G_ACTION_MAP(application_), name.c_str());
  }
  menu_actions_.clear();
}

// Builds one menu level and calls itself for submenus. Separators become borders between sections.
// The actions of all levels share the one "app." namespace, so item ids must be unique over the
// whole menu: an action added under a used name replaces the earlier one.
void GtkShellApp::add_menu_items(GMenu *menu, const std::vector<MenuItem> &items) {
  GMenu *section = g_menu_new();
  auto close_section = [&] {
    // An empty section is dropped, so leading, trailing or doubled separators draw no extra line.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  };
  for (const auto &item : items) {
    if (item.kind == MenuItem::Kind::Predefined && item.predefined == PredefinedItem::Separator) {
      close_section();
      // `close_section` has released the old section, so a new one must be in place before the
      // next item is added.
      section = g_menu_new();
      continue;
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      GMenu *sub = g_menu_new();
      add_menu_items(sub, item.items);
      g_menu_append_submenu(section, item.text.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
      continue;
    }
    // Owned by the signal connection further down, whose destroy function frees it. Until it is
    // connected, a path that leaves early must delete it itself.
    auto *target = new ActionTarget{this, item.id, std::nullopt, item.kind == MenuItem::Kind::Check};
    std::string name = item.id;
    const char *accelerator = nullptr;
    // Lives outside the branch because `accelerator` may point into it until the shortcut is set.
    std::string custom_accelerator;
    if (item.kind == MenuItem::Kind::Predefined) {
      const auto *found = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                                       [&](const auto &p) { return p.item == item.predefined; });
      if (found == std::end(kPredefined)) {
        delete target;
        continue;
      }
      target->predefined = item.predefined;
      name = found->action;
      accelerator = found->accelerator;
    } else if (item.accelerator) {
      custom_accelerator = accelerator_for(*item.accelerator);
      accelerator = custom_accelerator.c_str();
    }
    GSimpleAction *action =
        target->check ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(item.checked))
                      : g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, item.enabled);
    g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction *self, GVariant *, gpointer data) {
                            auto *t = static_cast<ActionTarget *>(data);
                            if (t->check) {
                              // The item's mark flips on a click before the handler runs, as the menu facility does.
                              GVariant *state = g_action_get_state(G_ACTION(self));
                              const bool now = !g_variant_get_boolean(state);
                              g_variant_unref(state);
                              g_simple_action_set_state(self, g_variant_new_boolean(now));
                            }
                            GtkShellApp &app = *t->app;
                            // The application's own items end here; only predefined ones go on to
                            // the actions below.
                            if (!t->predefined) {
                              if (app.builder().menu_event) app.builder().menu_event(app, t->id);
                              return;
                            }
                            auto main = std::static_pointer_cast<GtkShellWindow>(app.window(kMainWindowLabel));
                            GtkWindow *active = gtk_application_get_active_window(app.application());
                            if (const char *command = editing_command(*t->predefined)) {
                              // Editing commands go to the main window's view, whichever window is
                              // active.
                              if (main && main->view()) webkit_web_view_execute_editing_command(main->view(), command);
                              return;
                            }
                            switch (*t->predefined) {
                              case PredefinedItem::Hide:
                                // Hiding is done by minimizing, the same as the Minimize item.
                                if (main) main->iconify();
                                break;
                              case PredefinedItem::Quit:
                                app.user_quit();
                                break;
                              case PredefinedItem::CloseWindow:
                                if (active) gtk_window_close(active);
                                break;
                              case PredefinedItem::Fullscreen:
                                if (main) {
                                  auto is = main->is_fullscreen();
                                  // The mode is switched only when the current one could be read.
                                  if (is) (void)main->set_fullscreen(!*is);
                                }
                                break;
                              case PredefinedItem::Minimize:
                                if (main) main->iconify();
                                break;
                              default:
                                break;
                            }
                          }),
                          target, free_action_target, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    // The action map holds its own reference, which now keeps the action alive.
    g_object_unref(action);
    // Recorded so that `clear_menu_actions` can find it when the next menu is set.
    menu_actions_.push_back(name);
    const std::string detailed = "app." + name;
    if (accelerator) {
      const char *accels[] = {accelerator, nullptr};
      gtk_application_set_accels_for_action(application_, detailed.c_str(), accels);
    }
    // An item without a text shows its action name, which is the id for the application's own
    // items.
    GMenuItem *entry = g_menu_item_new(item.text.empty() ? name.c_str() : item.text.c_str(), detailed.c_str());
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  close_section();
}

Status GtkShellApp::set_menu(Menu menu) {
  return on_main([&]() -> Status {
    if (!application_) return failure("the application is not running");
    // The old actions have to go before the new ones are added. Both menus may use the same names,
    // and clearing afterwards would remove the new actions.
    clear_menu_actions();
    GMenu *bar = g_menu_new();
    add_menu_items(bar, menu.items);
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    // The application holds its own reference to the menu bar. Ours is kept in `menubar_` and
    // given up only after the new bar is in place.
    if (menubar_) g_object_unref(menubar_);
    menubar_ = bar;
    return {};
  });
}

Status GtkShellApp::set_menu_item_checked(std::string_view id, bool checked) {
  return on_main([&]() -> Status {
    if (!application_) return failure("the application is not running");
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(application_), std::string(id).c_str());
    // Only check items are created with a state, so a missing state type tells a plain item from a
    // check item.
    if (!action || !g_action_get_state_type(action)) return failure("no check item " + std::string(id));
    // Setting the state does not activate the action, so `menu_event` does not run for a change
    // made here.
    g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(checked));
    return {};
  });
}

Expected<bool> GtkShellApp::menu_item_checked(std::string_view id) {
  return on_main([&]() -> Expected<bool> {
    if (!application_) return failure("the application is not running");
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(application_), std::string(id).c_str());
    if (!action || !g_action_get_state_type(action)) return failure("no check item " + std::string(id));
    GVariant *state = g_action_get_state(action);
    const bool checked = g_variant_get_boolean(state);
    g_variant_unref(state);
    return checked;
  });
}

// ---- Status text and media ------------------------------------------------------------------

Status GtkShellApp::set_status_text(std::optional<StatusText> text) {
  return on_main([&]() -> Status {
    if (!indicator_) {
      // Clearing a text that was never set does not create the indicator.
      if (!text) return {};
      indicator_ =
          std::make_unique<StatusIndicator>(context_.config.identifier + ".status", context_.config.product_name);
      indicator_->on_activated([this] {
        std::function<void()> handler;
        {
          // The handler is copied under the lock and called without it, so it may call
          // `on_status_activated` itself. It is looked up at each activation, so a later
          // registration takes effect without rebuilding the indicator.
          std::lock_guard lock(handlers_mutex_);
          handler = status_handler_;
        }
        if (handler) handler();
      });
    }
    indicator_->set(std::move(text));
    return {};
  });
}

void GtkShellApp::on_status_activated(std::function<void()> handler) {
  std::lock_guard lock(handlers_mutex_);
  status_handler_ = std::move(handler);
}

// Creates the player on first use. No lock guards `mpris_`, so it must be called on the main
// thread; the callers below do so through `on_main`.
Mpris &GtkShellApp::mpris() {
  if (!mpris_) {
    mpris_ = std::make_unique<Mpris>(
        Mpris::Identity{"org.mpris.MediaPlayer2.quorvel", context_.config.product_name, context_.config.identifier});
    mpris_->on_command([this](MediaCommand command) {
      MediaCommandHandler handler;
      {
        std::lock_guard lock(handlers_mutex_);
        handler = media_handler_;
      }
      // The player can exist before anyone listens, because setting metadata or a state creates it
      // too. A command that arrives then is answered with no content.
      return handler ? handler(command) : MediaCommandResult::NoSuchContent;
    });
    mpris_->on_raise([this] {
      if (auto main = window(kMainWindowLabel)) {
        (void)main->unminimize();
        (void)main->show();
        (void)main->set_focus();
      }
    });
  }
  return *mpris_;
}

Status GtkShellApp::set_media_metadata(std::optional<MediaMetadata> metadata) {
  return on_main([&]() -> Status {
    mpris().set_metadata(std::move(metadata));
    return {};
  });
}

Status GtkShellApp::set_playback_state(PlaybackState state) {
  return on_main([&]() -> Status {
    mpris().set_playback_state(state);
    // A copy is kept under the lock so that `playback_state` can answer from another thread
    // without going to the main loop.
    std::lock_guard lock(handlers_mutex_);
    playback_state_ = state;
    return {};
  });
}

Expected<PlaybackState> GtkShellApp::playback_state() {
  std::lock_guard lock(handlers_mutex_);
  return playback_state_;
}

void GtkShellApp::on_media_command(MediaCommandHandler handler) {
  {
    std::lock_guard lock(handlers_mutex_);
    media_handler_ = std::move(handler);
  }
  // Publish the player as soon as someone listens, so that media keys reach it.
  (void)on_main([&]() -> Status {
    (void)mpris();
    return {};
  });
}

// ---- Opener and dialogs -----------------------------------------------------------------------

Status GtkShellApp::open_url(std::string_view url) {
  const std::string target(url);
  GError *error = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error))
    return failure(error_text(error, "could not open the link"));
  return {};
}

Status GtkShellApp::open_path(const std::filesystem::path &path) {
  GError *error = nullptr;
  // A file URI needs an absolute path, so a relative one is resolved against the current directory
  // first.
  char *uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (!uri) return failure(error_text(error, "invalid path"));
  auto opened = open_url(uri);
  // Safe to free here: `open_url` has made its own copy and has returned.
  g_free(uri);
  return opened;
}

void GtkShellApp::save_file_dialog(SaveDialogOptions options,
                                   std::function<void(std::optional<std::filesystem::path>)> done) {
  (void)run_on_main_thread([this, options = std::move(options), done = std::move(done)]() mutable {
    auto main = std::static_pointer_cast<GtkShellWindow>(window(kMainWindowLabel));
    GtkFileChooserNative *chooser = gtk_file_chooser_native_new(
        options.title.c_str(), main ? main->toplevel() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser *as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    if (!options.default_name.empty()) gtk_file_chooser_set_current_name(as_chooser, options.default_name.c_str());
    if (options.default_directory) gtk_file_chooser_set_current_folder(as_chooser, options.default_directory->c_str());
    for (const auto &filter : options.filters) {
      GtkFileFilter *f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // The extensions are given without a dot: "txt" becomes the pattern "*.txt".
      for (const auto &extension : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(as_chooser, f);
    }
    // The dialog outlives this closure, so the callback moves to the heap. The response handler
    // owns it from here and deletes it after the call.
    auto *callback = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog *dialog, int response, gpointer data) {
                       auto *finish = static_cast<std::function<void(std::optional<std::filesystem::path>)> *>(data);
                       std::optional<std::filesystem::path> chosen;
                       // Any other response, such as cancelling or closing the dialog, leaves
                       // `chosen` empty, and `done` is still called.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char *file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = std::filesystem::path(file);
                           g_free(file);
                         }
                       }
                       (*finish)(chosen);
                       delete finish;
                       g_object_unref(dialog);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkShellApp::message_dialog(MessageDialogOptions options, std::function<void()> done) {
  (void)run_on_main_thread([this, options = std::move(options), done = std::move(done)]() mutable {
    auto main = std::static_pointer_cast<GtkShellWindow>(window(kMainWindowLabel));
    const GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
    // The message is passed through "%s" so that a percent sign in it is not read as a format.
    GtkWidget *dialog = gtk_message_dialog_new(main ? main->toplevel() : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_OK, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto *callback = new std::function<void()>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *self, int, gpointer data) {
                       auto *finish = static_cast<std::function<void()> *>(data);
                       // Destroyed before the callback, so the dialog is gone if `done` opens
                       // another one. The callback itself stays valid, because it is deleted
                       // separately afterwards.
                       gtk_widget_destroy(GTK_WIDGET(self));
                       if (*finish) (*finish)();
                       delete finish;
                     }),
                     callback);
    gtk_widget_show(dialog);
  });
}

// ---- Deep links, launches and the event loop --------------------------------------------------

Expected<std::vector<std::string>> GtkShellApp::launch_links() {
  return scheme_links(arguments_, context_.config.deep_link_schemes);
}

// The desktop hands files over through the desktop entry's "%U" as file: URLs; they reach the
// application as its open-URLs event, as files opened from a file manager do on other systems.
void GtkShellApp::open_file_urls(const std::vector<std::string> &args) {
  RunEvent event;
  event.kind = RunEvent::Kind::Opened;
  // Starts after the program name. Only "file:" URLs in any case are taken, so a plain path such
  // as "/tmp/a.txt" is not. Several URLs arrive as one event, and without any there is none.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (lower(args[i]).rfind("file:", 0) == 0) event.urls.push_back(args[i]);
  }
  if (!event.urls.empty() && run_handler_) run_handler_(*this, event);
}

void GtkShellApp::on_deep_link(DeepLinkHandler handler) { deep_links_.listen(*this, std::move(handler)); }

void GtkShellApp::on_startup(GApplication *, gpointer self) {
  auto *app = static_cast<GtkShellApp *>(self);
  app->install_window_icon();
  if (!app->web_context_) app->create_web_context();
}

// Every window takes the configured icon; an image that does not decode is left out.
void GtkShellApp::install_window_icon() {
  GList *icons = nullptr;
  for (auto png : context_.config.icon_pngs) {
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    bool decoded =
        gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf. The extra reference keeps it alive when the loader is released,
    // and freeing the list below gives it back.
    if (GdkPixbuf *pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  // Without images the desktop entry's themed icon of the same name stands in.
  if (icons)
    gtk_window_set_default_icon_list(icons);
  else
    gtk_window_set_default_icon_name(context_.config.identifier.c_str());
  g_list_free_full(icons, g_object_unref);
}

// Runs in the primary instance for its own command line and for those that later processes forward
// to it. The first local one starts the application; all others are treated as a second launch.
int GtkShellApp::on_command_line(GApplication *, GApplicationCommandLine *command_line, gpointer self) {
  auto *app = static_cast<GtkShellApp *>(self);
  if (!g_application_command_line_get_is_remote(command_line) && !app->launched_) {
    app->first_launch();
    return 0;
  }
  int argc = 0;
  // The array is ours and is freed after the copy, while `cwd` below belongs to the command line
  // object and may be null.
  char **argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != kAutomationFlag) args.emplace_back(argv[i]);
  }
  g_strfreev(argv);
  const char *cwd = g_application_command_line_get_cwd(command_line);
  app->second_launch(std::move(args), cwd ? cwd : "");
  return 0;
}

void GtkShellApp::first_launch() {
  launched_ = true;
  // The application lives until its own exit sequence ends it, not until its last window closes.
  g_application_hold(G_APPLICATION(application_));
  // Setup comes first, then the Ready event, then the files of the command line, so the
  // application is prepared before it is asked to open anything. A failed setup ends in `panic`.
  if (builder_.setup) {
    if (auto ready = builder_.setup(*this); !ready) panic("Failed to setup app: " + ready.error());
  }
  RunEvent event;
  event.kind = RunEvent::Kind::Ready;
  if (run_handler_) run_handler_(*this, event);
  open_file_urls(arguments_);
}

void GtkShellApp::second_launch(std::vector<std::string> args, std::string cwd) {
  deep_links_.deliver(*this, scheme_links(args, context_.config.deep_link_schemes));
  open_file_urls(args);
  // Comes last because it moves `args` away, which the two steps above still read.
  if (builder_.single_instance) builder_.single_instance(*this, std::move(args), std::move(cwd));
}

// An exit by the user carries no code, which lets the handler tell it from `request_exit`.
void GtkShellApp::user_quit() { exit_requested(std::nullopt); }

void GtkShellApp::request_exit(int code) {
  (void)run_on_main_thread([this, code] { exit_requested(code); });
}

void GtkShellApp::exit_requested(std::optional<int> code) {
  // Once the exit has begun, further requests change neither the code nor the sequence.
  if (exiting_) return;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  if (run_handler_) run_handler_(*this, event);
  // The handler can keep the application running by setting this flag on the event. Without a
  // handler the exit goes ahead, with code 0 if none was given.
  if (event.exit_prevented) return;
  exit_now(code.value_or(0));
}

void GtkShellApp::exit_now(int code) {
  // Set before the Exit event, so that an exit requested from that handler or during the teardown
  // returns at once instead of starting again.
  exiting_ = true;
  exit_code_ = code;
  RunEvent event;
  event.kind = RunEvent::Kind::Exit;
  event.exit_code = code;
  if (run_handler_) run_handler_(*this, event);
  // The widgets are destroyed outside the lock. The mutex is not recursive, so code reached from
  // there could not look up or forget a window while it was held.
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto &[label, window] : windows_) windows.push_back(window);
  }
  for (auto &window : windows) window->destroy_widgets();
  g_application_quit(G_APPLICATION(application_));
}

int GtkShellApp::run(RunEventHandler handler) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  // Window placement (hidden reveal, size restore, reader expansion) needs X11's positioning.
  gdk_set_allowed_backends("x11,*");
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // An automated instance runs on its own: it neither hands its command line to a running instance
  // nor receives one from later launches.
  if (automation_) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  application_ =
      gtk_application_new(context_.config.identifier.empty() ? nullptr : context_.config.identifier.c_str(), flags);
  g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);

  std::vector<std::string> argv_text = arguments_;
  // Ensures that a program name is present, since the arguments are read from index 1 on.
  if (argv_text.empty()) argv_text.emplace_back("quorvel");
  std::vector<char *> argv;
  // The pointers refer to the strings in `argv_text`, which must not change or go away until the
  // loop has returned. The array ends with a null pointer, as C's `argv` does.
  for (auto &argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  loop_running_ = true;
  const int status = g_application_run(G_APPLICATION(application_), static_cast<int>(argv_text.size()), argv.data());
  // From here on, `run_on_main_thread` refuses work if the exit sequence has run, because no loop
  // is left to take it.
  loop_running_ = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  if (runtime_) runtime_->shutdown();
  // The code of the exit sequence counts if it ran. Otherwise GApplication's status is returned,
  // for example in a process that only handed its command line to a running instance.
  return exiting_ ? exit_code_ : status;
}

AppFactory factory(std::vector<std::string> arguments) {
  // The arguments are copied for each application, not moved, so the factory can be called more
  // than once.
  return [arguments = std::move(arguments)](Builder builder, Context context) -> Expected<std::shared_ptr<App>> {
    return std::shared_ptr<App>(std::make_shared<GtkShellApp>(std::move(builder), std::move(context), arguments));
  };
}

}  // namespace platform::gtk
