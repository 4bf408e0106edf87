// One window with its webview: the hidden-but-painting start, geometry, the navigation policy,
// script evaluation and the page's command messages.
#include "platform/gtk/gtk_internal.h"

#include <nlohmann/json.hpp>

#include "platform/gtk/bridge_script.h"

namespace platform::gtk {
namespace {

// Far enough outside every screen that no part of the window is visible while its page paints.
constexpr int kOffscreen = -30000;
constexpr const char *kBridgeRefused = "The command bridge is only available to the application's own pages";

void replace_all(std::string &text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void add_script(WebKitUserContentManager *content, const std::string &source) {
  WebKitUserScript *script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint32_t physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(logical, 0) * scale); }

// A reply waiting for its answer; touched only on the main thread.
struct PendingReply {
  WebKitScriptMessageReply *reply;
  JSCContext *context;
};

struct EvalCallback {
  std::function<void(Expected<std::string>)> done;
};

}  // namespace

GtkShellWindow::GtkShellWindow(GtkShellApp &app, std::string label) : app_(app), label_(std::move(label)) {}

GtkShellWindow::~GtkShellWindow() = default;

Status GtkShellWindow::build(const WindowSpec &spec) {
  on_new_window_ = spec.on_new_window;
  const std::string start = app_.start_url(spec.window.url);
  trusted_origin_ = origin_of(start);

  content_ = webkit_user_content_manager_new();
  std::string bridge(bridge_assets::bridge_js);
  replace_all(bridge, "__QUORVEL_TOKEN__", nlohmann::json(app_.bridge_token()).dump());
  replace_all(bridge, "__QUORVEL_BINARY_BASE__", nlohmann::json(std::string(kAppOrigin) + "/__quorvel/binary/").dump());
  add_script(content_, bridge);
  for (const auto &script : spec.initialization_scripts) add_script(content_, script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quorvel", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quorvel", G_CALLBACK(on_message), this);

  WebKitWebsitePolicies *policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       content_, "website-policies", policies, "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  WebKitSettings *settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (g_getenv("QV_WEBVIEW_INSPECTOR")) webkit_settings_set_enable_developer_extras(settings, TRUE);

  if (spec.network) {
    if (!spec.network->cors_allowlist.empty()) {
      std::vector<const char *> patterns;
      for (const auto &pattern : spec.network->cors_allowlist) patterns.push_back(pattern.c_str());
      patterns.push_back(nullptr);
      webkit_web_view_set_cors_allowlist(view_, patterns.data());
    }
    if (spec.network->socks5_proxy_url) {
      std::vector<const char *> ignore;
      for (const auto &host : spec.network->proxy_ignore_hosts) ignore.push_back(host.c_str());
      ignore.push_back(nullptr);
      WebKitNetworkProxySettings *proxy =
          webkit_network_proxy_settings_new(spec.network->socks5_proxy_url->c_str(), ignore.data());
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(app_.web_context()), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
  }
  view_handlers_.push_back(g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this));
  view_handlers_.push_back(g_signal_connect(view_, "create", G_CALLBACK(on_create), this));
  // Files dropped on the view: the view handles the drop as well (the page sees its own drop
  // events); the window event reports the dropped files' paths.
  view_handlers_.push_back(g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this));
  view_handlers_.push_back(g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this));

  GtkWidget *toplevel =
      app_.application() ? gtk_application_window_new(app_.application()) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(toplevel);
  gtk_window_set_title(window_, spec.window.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(spec.window.width), static_cast<int>(spec.window.height));
  if (spec.window.min_width || spec.window.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.window.min_width.value_or(0));
    hints.min_height = static_cast<int>(spec.window.min_height.value_or(0));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, spec.window.resizable);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  if (spec.window.x && spec.window.y)
    pending_position_ = {static_cast<int>(*spec.window.x), static_cast<int>(*spec.window.y)};
  if (spec.window.maximized) gtk_window_maximize(window_);
  if (spec.window.fullscreen) gtk_window_fullscreen(window_);

  if (spec.window.visible) {
    if (pending_position_)
      gtk_window_move(window_, pending_position_->first, pending_position_->second);
    else
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_widget_show_all(toplevel);
  } else {
    // Mapped, so that the page lays out, paints and runs animation frames, but transparent,
    // outside every screen and out of the task bar until `show`.
    prerevealed_ = true;
    gtk_widget_set_opacity(toplevel, 0.0);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_move(window_, kOffscreen, kOffscreen);
    gtk_widget_show_all(toplevel);
    gtk_window_move(window_, kOffscreen, kOffscreen);
  }
  webkit_web_view_load_uri(view_, start.c_str());
  return {};
}

void GtkShellWindow::destroy_widgets() {
  if (!window_) return;
  for (auto handler : view_handlers_) g_signal_handler_disconnect(view_, handler);
  view_handlers_.clear();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(content_);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

// ---- Showing and placement --------------------------------------------------------------------

GdkMonitor *GtkShellWindow::monitor() const {
  GdkDisplay *display = gdk_display_get_default();
  if (!display) return nullptr;
  if (!prerevealed_) {
    GdkWindow *gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    if (gdk) return gdk_display_get_monitor_at_window(display, gdk);
  }
  if (pending_position_)
    return gdk_display_get_monitor_at_point(display, pending_position_->first, pending_position_->second);
  GdkMonitor *primary = gdk_display_get_primary_monitor(display);
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

std::pair<int, int> GtkShellWindow::logical_size() const {
  if (requested_size_) return *requested_size_;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {width, height};
}

std::pair<int, int> GtkShellWindow::reveal_position() const {
  if (pending_position_) return *pending_position_;
  const auto [width, height] = logical_size();
  GdkRectangle area{0, 0, width, height};
  if (GdkMonitor *m = monitor()) gdk_monitor_get_workarea(m, &area);
  return {area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2)};
}

Status GtkShellWindow::show() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (prerevealed_) {
      const auto [x, y] = reveal_position();
      prerevealed_ = false;
      gtk_window_move(window_, x, y);
      gtk_window_set_skip_taskbar_hint(window_, FALSE);
      gtk_window_set_skip_pager_hint(window_, FALSE);
      gtk_window_set_accept_focus(window_, TRUE);
      gtk_window_set_focus_on_map(window_, TRUE);
      gtk_widget_set_opacity(GTK_WIDGET(window_), 1.0);
    }
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return {};
  });
}

Status GtkShellWindow::hide() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (!prerevealed_) gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkShellWindow::unminimize() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    gtk_window_deiconify(window_);
    return {};
  });
}

void GtkShellWindow::iconify() {
  if (window_) gtk_window_iconify(window_);
}

Status GtkShellWindow::set_focus() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (!prerevealed_) gtk_window_present(window_);
    return {};
  });
}

Expected<bool> GtkShellWindow::is_visible() {
  return app_.on_main(
      [&]() -> Expected<bool> { return window_ && !prerevealed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); });
}
Expected<bool> GtkShellWindow::is_minimized() {
  return app_.on_main([&]() -> Expected<bool> { return minimized_; });
}
Expected<bool> GtkShellWindow::is_maximized() {
  return app_.on_main([&]() -> Expected<bool> {
    if (!window_) return failure("the window is closed");
    return gtk_window_is_maximized(window_) != FALSE;
  });
}
Expected<bool> GtkShellWindow::is_fullscreen() {
  return app_.on_main([&]() -> Expected<bool> { return fullscreen_; });
}
Expected<bool> GtkShellWindow::is_focused() {
  return app_.on_main([&]() -> Expected<bool> { return window_ && gtk_window_is_active(window_); });
}

Status GtkShellWindow::set_fullscreen(bool fullscreen) {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (fullscreen)
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
    return {};
  });
}

Expected<double> GtkShellWindow::scale_factor() {
  return app_.on_main([&]() -> Expected<double> {
    if (!window_) return failure("the window is closed");
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  });
}

Expected<PhysicalSize> GtkShellWindow::inner_size() {
  return app_.on_main([&]() -> Expected<PhysicalSize> {
    if (!window_) return failure("the window is closed");
    const auto [width, height] = logical_size();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{physical(width, scale), physical(height, scale)};
  });
}

Expected<PhysicalSize> GtkShellWindow::outer_size() {
  return app_.on_main([&]() -> Expected<PhysicalSize> {
    if (!window_) return failure("the window is closed");
    auto [width, height] = logical_size();
    if (GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
      int current_width = 0, current_height = 0;
      gtk_window_get_size(window_, &current_width, &current_height);
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width += std::max(0, frame.width - current_width);
      height += std::max(0, frame.height - current_height);
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{physical(width, scale), physical(height, scale)};
  });
}

Expected<PhysicalPosition> GtkShellWindow::outer_position() {
  return app_.on_main([&]() -> Expected<PhysicalPosition> {
    if (!window_) return failure("the window is closed");
    int x = 0, y = 0;
    if (prerevealed_)
      std::tie(x, y) = reveal_position();
    else
      gtk_window_get_position(window_, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Expected<PhysicalPosition> GtkShellWindow::inner_position() {
  return app_.on_main([&]() -> Expected<PhysicalPosition> {
    if (!window_) return failure("the window is closed");
    int x = 0, y = 0;
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (prerevealed_ || !gdk)
      std::tie(x, y) = reveal_position();
    else
      gdk_window_get_origin(gdk, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Status GtkShellWindow::set_size(LogicalSize size) {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    const int width = std::max(1, static_cast<int>(size.width + 0.5)),
              height = std::max(1, static_cast<int>(size.height + 0.5));
    gtk_window_resize(window_, width, height);
    int current_width = 0, current_height = 0;
    gtk_window_get_size(window_, &current_width, &current_height);
    if (current_width != width || current_height != height) requested_size_ = {width, height};
    return {};
  });
}

Status GtkShellWindow::set_position(LogicalPosition position) {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    const int x = static_cast<int>(std::floor(position.x)), y = static_cast<int>(std::floor(position.y));
    if (prerevealed_)
      pending_position_ = {x, y};
    else
      gtk_window_move(window_, x, y);
    return {};
  });
}

Expected<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  return app_.on_main([&]() -> Expected<std::optional<Monitor>> {
    GdkMonitor *m = monitor();
    if (!m) return std::optional<Monitor>();
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &area);
    Monitor result;
    if (const char *model = gdk_monitor_get_model(m)) result.name = model;
    result.position = {geometry.x * scale, geometry.y * scale};
    result.size = {physical(geometry.width, scale), physical(geometry.height, scale)};
    result.work_area_position = {area.x * scale, area.y * scale};
    result.work_area_size = {physical(area.width, scale), physical(area.height, scale)};
    result.scale_factor = scale;
    return std::optional<Monitor>(result);
  });
}

// ---- Scripts ------------------------------------------------------------------------------------

Status GtkShellWindow::eval(std::string script) { return eval_with_callback(std::move(script), nullptr); }

Status GtkShellWindow::eval_with_callback(std::string script, std::function<void(Expected<std::string>)> done) {
  auto self = shared_from_this();
  return app_.run_on_main_thread([self, script = std::move(script), done = std::move(done)]() mutable {
    if (!self->view_) {
      if (done) done(failure("the window is closed"));
      return;
    }
    auto *callback = done ? new EvalCallback{std::move(done)} : nullptr;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        callback ? +[](GObject *source, GAsyncResult *result, gpointer data) {
                                          auto *finish = static_cast<EvalCallback *>(data);
                                          GError *error = nullptr;
                                          JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                                          if (!value) {
                                            finish->done(failure(error && error->message ? error->message : "evaluation failed"));
                                            if (error) g_error_free(error);
                                          } else {
                                            char *json = jsc_value_to_json(value, 0);
                                            finish->done(std::string(json ? json : "null"));
                                            g_free(json);
                                            g_object_unref(value);
                                          }
                                          delete finish;
                                        }
                                                 : GAsyncReadyCallback(nullptr),
                                        callback);
  });
}

// ---- Events -------------------------------------------------------------------------------------

void GtkShellWindow::add_event_listener(WindowEventHandler handler) {
  (void)app_.on_main([&] {
    listeners_.push_back(std::move(handler));
    return 0;
  });
}

void GtkShellWindow::dispatch_event(const WindowEvent &event) {
  auto self = shared_from_this();
  if (app_.builder().window_event) app_.builder().window_event(*this, event);
  auto listeners = listeners_;
  for (auto &listener : listeners) listener(*this, event);
}

gboolean GtkShellWindow::on_configure(GtkWidget *, GdkEventConfigure *, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(self->window_, &width, &height);
  gtk_window_get_position(self->window_, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  const bool resized = width != self->last_width_ || height != self->last_height_;
  // The window took a size (the one asked for, or what the window manager allowed instead).
  if (resized || (self->requested_size_ && *self->requested_size_ == std::pair{width, height}))
    self->requested_size_.reset();
  if (resized) {
    self->last_width_ = width;
    self->last_height_ = height;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = {physical(width, scale), physical(height, scale)};
    self->dispatch_event(event);
  }
  if (!self->prerevealed_ && (x != self->last_x_ || y != self->last_y_)) {
    self->last_x_ = x;
    self->last_y_ = y;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = {x * scale, y * scale};
    self->dispatch_event(event);
  }
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget *, GdkEvent *, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = true;
  self->dispatch_event(event);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget *, GdkEvent *, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = false;
  self->dispatch_event(event);
  return FALSE;
}

gboolean GtkShellWindow::on_drag_drop(GtkWidget *, GdkDragContext *, gint, gint, guint, gpointer data) {
  static_cast<GtkShellWindow *>(data)->drop_pending_ = true;
  return FALSE;
}

void GtkShellWindow::on_drag_data_received(GtkWidget *, GdkDragContext *, gint, gint, GtkSelectionData *selection,
                                           guint, guint, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  if (!self->drop_pending_) return;
  self->drop_pending_ = false;
  gchar **uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragDrop;
  for (gchar **uri = uris; *uri; ++uri) {
    if (gchar *path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      event.paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!event.paths.empty()) self->dispatch_event(event);
}

gboolean GtkShellWindow::on_delete(GtkWidget *, GdkEvent *, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  self->dispatch_event(event);
  if (self->label_ != kMainWindowLabel) {
    self->app_.forget_window(self->label_);
    return FALSE;
  }
  // Closing the main window quits, through the application's exit sequence.
  self->app_.user_quit();
  return TRUE;
}

// ---- Navigation -----------------------------------------------------------------------------------

bool GtkShellWindow::page_is_trusted() const {
  const char *uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && origin_of(uri) == trusted_origin_;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are never opened; the application decides only whether it wants to know.
    if (self->on_new_window_) (void)self->on_new_window_(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (origin_of(uri) == self->trusted_origin_ || starts_with(uri, "about:") ||
      starts_with(uri, "blob:" + self->trusted_origin_ + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The window that holds the bridge never shows another site: links the user follows to the web
  // open in the browser; anything else (scripted redirects, other schemes) is dropped.
  const bool web = starts_with(uri, "http://") || starts_with(uri, "https://");
  if (web && webkit_navigation_action_is_user_gesture(action)) (void)self->app_.open_url(uri);
  return TRUE;
}

GtkWidget *GtkShellWindow::on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

// ---- The command bridge ----------------------------------------------------------------------------

gboolean GtkShellWindow::on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) {
  static_cast<GtkShellWindow *>(data)->handle_message(value, reply);
  return TRUE;
}

void GtkShellWindow::handle_message(JSCValue *value, WebKitScriptMessageReply *reply) {
  auto pending = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  GtkShellApp *app = &app_;
  Reply answer([app, pending](Response response) {
    std::string text;
    switch (response.kind) {
      case Response::Kind::Json:
        text = "J" + response.json;
        break;
      case Response::Kind::Error:
        text = "E" + response.json;
        break;
      case Response::Kind::Bytes:
        text = "B" + app->keep_binary(std::move(response.bytes));
        break;
    }
    (void)app->run_on_main_thread([pending, text = std::move(text)] {
      JSCValue *result = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    });
  });

  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char *text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  const bool well_formed = message.is_object() && message.contains("token") && message["token"].is_string() &&
                           message.contains("command") && message["command"].is_string() &&
                           message.contains("payload") && message["payload"].is_string();
  if (!well_formed || message["token"].get<std::string>() != app_.bridge_token() || !page_is_trusted()) {
    answer.reject_text(kBridgeRefused);
    return;
  }
  Invoke invoke{message["command"].get<std::string>(), message["payload"].get<std::string>(), label_, answer};
  const bool handled = app_.builder().commands && app_.builder().commands(invoke);
  if (!handled) invoke.reply.reject_text(unknown_command_text(invoke.command));
}

}  // namespace platform::gtk
