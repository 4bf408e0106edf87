// One window with its webview: the hidden-but-painting start, geometry, the navigation policy,
// script evaluation and the page's command messages.
#include "platform/gtk/gtk_internal.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/gtk/bridge_script.h"

namespace platform::gtk {
namespace {

// Whether the machine has a GPU the web process can draw with: a DRM render node. Without one
// (virtual machines, remote and virtual displays) WebKit's compositor draws through a software
// GL rasteriser, which is slower and larger than drawing on the CPU.
bool has_render_node() {
  // The error_code overloads keep a missing or unreadable /dev/dri from throwing: the loop then
  // ends at once and the answer is false.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    // One entry such as renderD128 is enough. Card nodes such as card0 do not count.
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Far enough outside every screen that no part of the window is visible while its page paints.
constexpr int kOffscreen = -30000;
constexpr const char *kBridgeRefused = "The command bridge is only available to the application's own pages";

// The search resumes behind the inserted value, so a value that contains the placeholder itself is
// not expanded again and the loop ends.
void replace_all(std::string &text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void add_script(WebKitUserContentManager *content, const std::string &source) {
  // Injected at document start, before the page's own scripts run, and into the top frame only, so
  // documents in frames do not get it.
  WebKitUserScript *script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference, so the one from the constructor is dropped here.
  webkit_user_script_unref(script);
}

// A text shorter than the prefix is handled too: substr clamps the length and the comparison then
// fails.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Negative lengths become 0 before the conversion to unsigned. At scale 2, 1280 logical pixels
// give 2560, and -5 gives 0 instead of a huge number.
std::uint32_t physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(logical, 0) * scale); }

// Only the text is lowered, so the prefix has to be given in lower case. The length check comes
// first because std::equal reads prefix.size() characters of the text.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Documents the main frame never shows: they would hold the bridge without being the
// application's own pages (books' section documents are blob: URLs in frames).
bool foreign_main_document(std::string_view uri) {
  // URI schemes are case-insensitive, hence the comparison that accepts "BLOB:" and "Data:" as
  // well.
  return starts_with_ignoring_case(uri, "blob:") || starts_with_ignoring_case(uri, "data:");
}

// The one permission the page holds, for its own origin only.
constexpr const char *kWakeLockPermission = "screen-wake-lock";
constexpr const char *kBadZoom = "the zoom factor must be a finite number above 0";

const char *cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  // Reached only by a value outside the enumeration; the switch names each edge and has no
  // default.
  return "default";
}

// A reply waiting for its answer; touched only on the main thread.
struct PendingReply {
  // Both pointers are owned references, taken in handle_message and released once the answer has
  // been sent.
  WebKitScriptMessageReply *reply;
  JSCContext *context;
};

// Carries the callback through WebKit's untyped user data pointer. Allocated in eval_with_callback
// and deleted by the completion function there.
struct EvalCallback {
  std::function<void(Expected<std::string>)> done;
};

}  // namespace

std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height) {
  // The right and bottom limits are exclusive: in a window 800 wide, x = 799 is inside and x = 800
  // is not.
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  // The point must lie in the thin border first; being near a corner is not enough. (10, 10) is
  // within 16 pixels of both sides but outside the 6 pixel border, so it gives no edge.
  if (!left && !right && !top && !bottom) return std::nullopt;
  const bool near_left = x < kResizeCorner, near_right = x >= width - kResizeCorner;
  const bool near_top = y < kResizeCorner, near_bottom = y >= height - kResizeCorner;
  // Corners are tested before sides, because a corner point also lies on a side. In an 800 by 600
  // window, (10, 3) is in the top border and within 16 pixels of the left, so it resizes
  // north-west; (400, 3) passes all four corner tests and gives north.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  // Top and bottom are ruled out by now, so only left or right is still possible: (797, 300) in an
  // 800 by 600 window gives east.
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

GtkShellWindow::GtkShellWindow(GtkShellApp &app, std::string label) : app_(app), label_(std::move(label)) {}

GtkShellWindow::~GtkShellWindow() = default;

// Works in a fixed order: scripts and message handler, then the view with its settings and
// signals, then the toplevel, and the page load last. Signal handlers get the raw `this`, so
// destroy_widgets has to disconnect them before the object goes away.
Status GtkShellWindow::build(const WindowSpec &spec) {
  on_new_window_ = spec.on_new_window;
  on_navigation_dropped_ = spec.on_navigation_dropped;
  const std::string start = app_.start_url(spec.window.url);
  // Taken from the address that is loaded below. The navigation policy, the wake lock and the
  // command bridge all compare against this one value.
  trusted_origin_ = origin_of(start);

  content_ = webkit_user_content_manager_new();
  std::string bridge(bridge_assets::bridge_js);
  // dump() turns the token into a quoted and escaped JavaScript string literal, so the placeholder
  // in the script stands for a whole expression and must not have quotes of its own.
  replace_all(bridge, "__QUORVEL_TOKEN__", nlohmann::json(app_.bridge_token()).dump());
  replace_all(bridge, "__QUORVEL_BINARY_BASE__", nlohmann::json(std::string(kAppOrigin) + "/__quorvel/binary/").dump());
  // Added ahead of the configured scripts, so that the bridge is set up when they run.
  add_script(content_, bridge);
  for (const auto &script : spec.initialization_scripts) add_script(content_, script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quorvel", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quorvel", G_CALLBACK(on_message), this);

  WebKitWebsitePolicies *policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // These properties can be set only during construction, which is why the view is made with
  // g_object_new and not configured afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       content_, "website-policies", policies, "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the policies.
  g_object_unref(policies);
  WebKitSettings *settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  if (g_getenv("QV_WEBVIEW_INSPECTOR")) webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  if (spec.network) {
    if (!spec.network->cors_allowlist.empty()) {
      // WebKit expects a null-terminated array of C strings. The pointers borrow from the strings
      // in `spec`, which stay alive during the call.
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
      // The proxy belongs to the data manager of the shared web context, not to this view, so it
      // applies to the other windows using that context too.
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(app_.web_context()), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
  }
  // The ids are kept because the view's handlers are disconnected one by one in destroy_widgets.
  view_handlers_.push_back(g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this));
  view_handlers_.push_back(g_signal_connect(view_, "create", G_CALLBACK(on_create), this));
  view_handlers_.push_back(g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_query_permission), this));
  view_handlers_.push_back(g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this));
  view_handlers_.push_back(g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this));
  // Files dragged over and dropped on the view: the view handles the drag as well (the page sees
  // its own drag events); the window events report entering, leaving and the dropped paths.
  view_handlers_.push_back(g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this));
  view_handlers_.push_back(g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this));
  view_handlers_.push_back(g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this));
  view_handlers_.push_back(g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this));

  // A window made for the GtkApplication is tied to it and counts towards keeping it running;
  // without an application a plain toplevel has to do.
  GtkWidget *toplevel =
      app_.application() ? gtk_application_window_new(app_.application()) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(toplevel);
  gtk_window_set_title(window_, spec.window.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(spec.window.width), static_cast<int>(spec.window.height));
  if (spec.window.min_width || spec.window.min_height) {
    GdkGeometry hints{};
    // A side without a minimum becomes 0, so that only the given side restricts the window.
    hints.min_width = static_cast<int>(spec.window.min_width.value_or(0));
    hints.min_height = static_cast<int>(spec.window.min_height.value_or(0));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, spec.window.resizable);
  if (!spec.window.decorations) {
    gtk_window_set_decorated(window_, FALSE);
    // Without decorations the window manager offers no border to pull, so a resizable window
    // brings its own.
    if (spec.window.resizable) add_resize_border();
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  // Both coordinates are needed; one alone is ignored and the window is centred.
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
    // Moved both before and after it is mapped: the window manager may choose a place of its own
    // at the first mapping, and the second move takes the window off-screen again.
    gtk_window_move(window_, kOffscreen, kOffscreen);
    gtk_widget_show_all(toplevel);
    gtk_window_move(window_, kOffscreen, kOffscreen);
  }
  // Loading starts only now, so that the first navigation already passes the policy handler and
  // the scripts are there for the first document.
  webkit_web_view_load_uri(view_, start.c_str());
  return {};
}

void GtkShellWindow::destroy_widgets() {
  // A second call finds no window and does nothing, so closing and exiting may both come here.
  if (!window_) return;
  for (auto handler : view_handlers_) g_signal_handler_disconnect(view_, handler);
  view_handlers_.clear();
  // Either controller is null when the window has no resize border of its own.
  for (GObject *controller : {G_OBJECT(edge_press_), G_OBJECT(edge_motion_)}) {
    if (!controller) continue;
    g_signal_handlers_disconnect_by_data(controller, this);
    // GTK 3 hands a new controller to its creator, so this class owns the reference and gives it
    // up before the widget it listens on is destroyed.
    g_object_unref(controller);
  }
  edge_press_ = nullptr;
  edge_motion_ = nullptr;
  if (edge_cursor_window_) g_object_unref(edge_cursor_window_);
  edge_cursor_window_ = nullptr;
  // Disconnected before the destruction, so that events sent while the widgets go away do not
  // reach this object.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  // Destroying the toplevel destroys the view inside it as well. `content_` has a reference of its
  // own from build and is released separately.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(content_);
  // Null pointers mark the window as closed: the methods test them and return a failure or do
  // nothing, while others may still hold the object.
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

// ---- Showing and placement --------------------------------------------------------------------

GdkMonitor *GtkShellWindow::monitor() const {
  GdkDisplay *display = gdk_display_get_default();
  if (!display) return nullptr;
  // Before the reveal the real window is far off-screen and its monitor would say nothing useful,
  // so the planned position or the primary monitor decides.
  if (!prerevealed_) {
    GdkWindow *gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    if (gdk) return gdk_display_get_monitor_at_window(display, gdk);
  }
  if (pending_position_)
    return gdk_display_get_monitor_at_point(display, pending_position_->first, pending_position_->second);
  GdkMonitor *primary = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one is taken then, which can still be null
  // when there is none.
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

std::pair<int, int> GtkShellWindow::logical_size() const {
  // A size that was asked for but not yet applied wins, so that a caller who sets a size and reads
  // it back, or centres by it, gets the new one.
  if (requested_size_) return *requested_size_;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {width, height};
}

std::pair<int, int> GtkShellWindow::reveal_position() const {
  // An explicit position from the configuration or from set_position is used as it is, without
  // fitting it into a monitor.
  if (pending_position_) return *pending_position_;
  const auto [width, height] = logical_size();
  // Preset to the window's own size, so that without a monitor both differences are 0 and the
  // result is (0, 0).
  GdkRectangle area{0, 0, width, height};
  if (GdkMonitor *m = monitor()) gdk_monitor_get_workarea(m, &area);
  // Centres in the work area, which leaves out panels. For an area at (0, 27) of 1920 by 1053 and
  // a window of 1200 by 800 this gives (360, 27 + 126) = (360, 153). A window larger than the area
  // starts at the area's corner, since the negative difference becomes 0.
  return {area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2)};
}

Status GtkShellWindow::show() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (prerevealed_) {
      // Must be worked out while prerevealed_ is still true: afterwards monitor() would ask for
      // the monitor of the off-screen window.
      const auto [x, y] = reveal_position();
      prerevealed_ = false;
      gtk_window_move(window_, x, y);
      gtk_window_set_skip_taskbar_hint(window_, FALSE);
      gtk_window_set_skip_pager_hint(window_, FALSE);
      // Focus is accepted again before gtk_window_present below asks for it.
      gtk_window_set_accept_focus(window_, TRUE);
      gtk_window_set_focus_on_map(window_, TRUE);
      // Made opaque last, after the move has been requested and the hints are restored.
      gtk_widget_set_opacity(GTK_WIDGET(window_), 1.0);
    }
    // Needed after `hide`; for a window that was only transparent it changes nothing, as it is
    // mapped already.
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return {};
  });
}

Status GtkShellWindow::hide() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    // A window not yet revealed is invisible as it is, and unmapping it would stop the painting
    // that the hidden start is for.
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
    // Before the reveal the request is dropped without an error, so that an unseen window does not
    // take the keyboard; `show` presents it later.
    if (!prerevealed_) gtk_window_present(window_);
    return {};
  });
}

Expected<bool> GtkShellWindow::is_visible() {
  // Widget visibility alone would be true during the hidden start, so that state is excluded. A
  // closed window is reported as not visible, not as a failure.
  return app_.on_main(
      [&]() -> Expected<bool> { return window_ && !prerevealed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); });
}
Expected<bool> GtkShellWindow::is_minimized() {
  // Reads what on_window_state recorded last, so the answer follows `minimize` only after the
  // window manager has reported the change.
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
    // Only a request to the window manager: is_fullscreen changes once the window state event
    // arrives.
    if (fullscreen)
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
    return {};
  });
}

Status GtkShellWindow::minimize() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    gtk_window_iconify(window_);
    return {};
  });
}

Status GtkShellWindow::toggle_maximize() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
    return {};
  });
}

// The window manager moves the window from where the pointer is now, for as long as the button
// of the page's last press is held. A press that has already ended starts nothing: a move begun
// without a held button would follow the pointer until the next click.
Status GtkShellWindow::start_dragging() {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk || !pointer) return failure("the window has no pointer");
    // Without a recorded press the primary button is assumed; the check below still requires it to
    // be held.
    const guint button = last_press_ ? last_press_->button : GDK_BUTTON_PRIMARY;
    GdkModifierType held{};
    // Asks for the buttons held at this moment, because the page's message arrives some time after
    // the press and the button may be up again.
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &held);
    // GDK has masks for buttons 1 to 5, one bit after another, so button 3 is the first mask
    // shifted by 2. Other buttons have no mask to test and start nothing; that is reported as
    // success, like a button already released.
    if (button < 1 || button > 5 || (held & (GDK_BUTTON1_MASK << (button - 1))) == 0) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager expects root coordinates and the time of the press that started the move.
    gtk_window_begin_move_drag(window_, static_cast<gint>(button), x, y,
                               last_press_ ? last_press_->time : GDK_CURRENT_TIME);
    return {};
  });
}

// Queued, as a click on a close button is handled in an event of its own: the exit it may
// start destroys the widgets, which must not happen inside the page's message that asked.
Status GtkShellWindow::close() {
  // The shared pointer keeps the object alive until the queued work has run, even if the
  // application forgets the window in the meantime.
  auto self = shared_from_this();
  return app_.run_on_main_thread([self] {
    // request_close returns false for secondary windows, which are destroyed here; the main window
    // stays and leaves the rest to the exit sequence.
    if (self->window_ && !self->request_close()) self->destroy_widgets();
  });
}

// GTK 3 takes the colour scheme from the desktop's theme; the window keeps it.
Status GtkShellWindow::set_theme(std::optional<Theme>) { return {}; }

Status GtkShellWindow::set_zoom(double factor) {
  // NaN would pass the comparison with 0, so finiteness is checked as well. This happens before
  // switching threads, so a bad factor fails even for a closed window.
  if (!std::isfinite(factor) || factor <= 0) return failure(kBadZoom);
  return app_.on_main([&]() -> Status {
    if (!view_) return failure("the window is closed");
    webkit_web_view_set_zoom_level(view_, factor);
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
    // GTK sizes are logical; the integer scale factor turns them into physical pixels, for example
    // 800 by 600 at scale 2 into 1600 by 1200.
    const auto [width, height] = logical_size();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{physical(width, scale), physical(height, scale)};
  });
}

Expected<PhysicalSize> GtkShellWindow::outer_size() {
  return app_.on_main([&]() -> Expected<PhysicalSize> {
    if (!window_) return failure("the window is closed");
    auto [width, height] = logical_size();
    // The decorations are measured as the difference between the frame and the size GTK reports
    // now, then added to the size asked for. With 800 by 600 now, a frame of 810 by 640 and a
    // request for 1000 by 700, the result is 1010 by 740 before scaling. A window that is not
    // realized has no frame yet and gets nothing added.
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
    // The off-screen position stays internal: until the reveal, callers get the place where the
    // window is going to appear.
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
    // Same rule as in outer_position, also used while there is no GDK window. Afterwards the
    // origin of the GDK window is taken, which leaves out the window manager's frame.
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
    // Rounds to the nearest pixel and keeps at least 1: 800.6 becomes 801, while 0.2 and negative
    // sizes become 1.
    const int width = std::max(1, static_cast<int>(size.width + 0.5)),
              height = std::max(1, static_cast<int>(size.height + 0.5));
    gtk_window_resize(window_, width, height);
    int current_width = 0, current_height = 0;
    gtk_window_get_size(window_, &current_width, &current_height);
    // Remembered only while GTK still reports another size; on_configure clears it when the window
    // has taken a size.
    if (current_width != width || current_height != height) requested_size_ = {width, height};
    return {};
  });
}

Status GtkShellWindow::set_position(LogicalPosition position) {
  return app_.on_main([&]() -> Status {
    if (!window_) return failure("the window is closed");
    // Rounds down and not towards zero, so that positions left of or above the origin behave like
    // the others: -0.5 becomes -1, 10.7 becomes 10.
    const int x = static_cast<int>(std::floor(position.x)), y = static_cast<int>(std::floor(position.y));
    // During the hidden start only the target is stored, since moving the real window would bring
    // the transparent window onto a screen.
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
    // No monitor is a valid, empty answer and not a failure.
    if (!m) return std::optional<Monitor>();
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &area);
    Monitor result;
    if (const char *model = gdk_monitor_get_model(m)) result.name = model;
    // GDK gives monitor rectangles in logical pixels, so position and size are both scaled: x =
    // 1920 at scale 2 is reported as 3840.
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
  // Holds the window until the queued work runs. The view can be gone by then, which is why it is
  // tested inside the work and not here.
  auto self = shared_from_this();
  return app_.run_on_main_thread([self, script = std::move(script), done = std::move(done)]() mutable {
    if (!self->view_) {
      if (done) done(failure("the window is closed"));
      return;
    }
    // Without a callback the script is sent off and its result ignored; a null completion function
    // tells WebKit so.
    auto *callback = done ? new EvalCallback{std::move(done)} : nullptr;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        callback ? +[](GObject *source, GAsyncResult *result, gpointer data) {
                                          // Runs on the main thread when the evaluation ends. It
                                          // owns the box, calls `done` once on either path and
                                          // then deletes it.
                                          auto *finish = static_cast<EvalCallback *>(data);
                                          GError *error = nullptr;
                                          JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                                          if (!value) {
                                            finish->done(failure(error && error->message ? error->message : "evaluation failed"));
                                            if (error) g_error_free(error);
                                          } else {
                                            char *json = jsc_value_to_json(value, 0);
                                            // A result without a JSON form is delivered as the
                                            // text "null", so that the callback gets JSON whenever
                                            // it gets a value.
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
    // The list is changed and read only on the main thread, which is why it has no lock.
    listeners_.push_back(std::move(handler));
    return 0;
  });
}

void GtkShellWindow::dispatch_event(const WindowEvent &event) {
  // A handler may make the application forget this window; the extra reference keeps the object
  // valid until the loops are done.
  auto self = shared_from_this();
  if (app_.builder().window_event) app_.builder().window_event(*this, event);
  // Works on a copy, because a listener that registers another one would otherwise change the list
  // during the loop. The new one hears the next event.
  auto listeners = listeners_;
  for (auto &listener : listeners) listener(*this, event);
}

// Called for moves as well as size changes, so the last known values decide which events are sent.
// Returning FALSE lets GTK do its own handling.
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
  // Moves of the hidden start are not reported, as they would tell listeners the off-screen
  // position.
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
  // The event carries the complete new state, so each flag is set or cleared by its bit. edge_at
  // reads two of them to switch the resize border off.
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

// The view asks for a drag's data while the drag moves over it and not again at the drop: the paths
// of the drag under way are kept from its motion, so that the drop is reported when it lands.
gboolean GtkShellWindow::on_drag_motion(GtkWidget *, GdkDragContext *context, gint, gint, guint, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  // Motion arrives again and again; DragEnter is sent once for each stay over the view.
  if (self->drag_context_ == context && self->drag_inside_) return FALSE;
  // Another context means a new drag, so paths and a waiting drop left from the last one are
  // discarded.
  if (self->drag_context_ != context) {
    self->drag_context_ = context;
    self->drag_paths_.clear();
    self->drop_pending_ = false;
  }
  self->drag_inside_ = true;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragEnter;
  // Usually empty at the first entry, since the data arrives later; when the same drag leaves and
  // comes back, the known paths are included.
  event.paths = self->drag_paths_;
  self->dispatch_event(event);
  return FALSE;
}

// GTK also leaves the view just before a drop on it.
void GtkShellWindow::on_drag_leave(GtkWidget *, GdkDragContext *, guint, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  if (!self->drag_inside_) return;
  // The paths are kept here, because the drop that may follow still needs them.
  self->drag_inside_ = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragLeave;
  self->dispatch_event(event);
}

gboolean GtkShellWindow::on_drag_drop(GtkWidget *, GdkDragContext *context, gint, gint, guint, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  // When the data came during the hover, the drop is reported at once. Otherwise drop_pending_ is
  // set and on_drag_data_received reports it as soon as the paths are there.
  if (self->drag_context_ == context && !self->drag_paths_.empty())
    self->report_drop();
  else
    self->drop_pending_ = true;
  return FALSE;
}

void GtkShellWindow::report_drop() {
  drop_pending_ = false;
  // Forgotten so that the next drag counts as new, even if GDK places its context at the same
  // address.
  drag_context_ = nullptr;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragDrop;
  // Takes the paths and leaves the member empty for the next drag.
  event.paths = std::exchange(drag_paths_, {});
  // A drop that named no local file, such as a web link, sends no event.
  if (!event.paths.empty()) dispatch_event(event);
}

void GtkShellWindow::on_drag_data_received(GtkWidget *, GdkDragContext *context, gint, gint,
                                           GtkSelectionData *selection, guint, guint, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  gchar **uris = gtk_selection_data_get_uris(selection);
  // Data without URIs, such as dragged text, leaves the state of the drag unchanged.
  if (!uris) return;
  std::vector<std::filesystem::path> paths;
  for (gchar **uri = uris; *uri; ++uri) {
    if (gchar *path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  self->drag_context_ = context;
  self->drag_paths_ = std::move(paths);
  if (self->drop_pending_) self->report_drop();
}

gboolean GtkShellWindow::on_delete(GtkWidget *, GdkEvent *, gpointer data) {
  // TRUE stops GTK from destroying the window, which it does by default after this signal.
  return static_cast<GtkShellWindow *>(data)->request_close() ? TRUE : FALSE;
}

// Listeners hear CloseRequested before anything is decided, for either kind of window. The result
// tells the caller whether the widgets stay.
bool GtkShellWindow::request_close() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  dispatch_event(event);
  if (label_ != kMainWindowLabel) {
    // The application gives up its reference here, so callers that go on using the window need one
    // of their own, as `close` has.
    app_.forget_window(label_);
    return false;
  }
  // Closing the main window quits, through the application's exit sequence.
  app_.user_quit();
  return true;
}

// ---- The resize border of a window without decorations ------------------------------------------

void GtkShellWindow::add_resize_border() {
  edge_press_ = gtk_gesture_multi_press_new(GTK_WIDGET(window_));
  // Other buttons do not start a resize and reach the page even on the border.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(edge_press_), GDK_BUTTON_PRIMARY);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(edge_press_), GTK_PHASE_CAPTURE);
  g_signal_connect(edge_press_, "pressed", G_CALLBACK(on_edge_press), this);
  edge_motion_ = gtk_event_controller_motion_new(GTK_WIDGET(window_));
  gtk_event_controller_set_propagation_phase(edge_motion_, GTK_PHASE_CAPTURE);
  g_signal_connect(edge_motion_, "motion", G_CALLBACK(on_edge_motion), this);
  // The page does not see moves over the border, so that it does not set its own cursor there.
  view_handlers_.push_back(g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_view_motion), this));
}

// The one test shared by pressing, the cursor and the filter for the page's motion, so that all
// three agree on where the border is. A maximized, fullscreen or fixed-size window has none.
std::optional<GdkWindowEdge> GtkShellWindow::edge_at(const GdkEvent *event) const {
  if (!window_ || maximized_ || fullscreen_ || !gtk_window_get_resizable(window_)) return std::nullopt;
  GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  double x_root = 0, y_root = 0;
  if (!gdk || !gdk_event_get_root_coords(event, &x_root, &y_root)) return std::nullopt;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  // Events may belong to the webview's own GDK window, so root coordinates less the toplevel's
  // origin are used. A pointer at (1503, 400) over a window at (700, 100) of 806 by 600 is at
  // (803, 300), which is the east edge.
  return resize_edge(x_root - origin_x, y_root - origin_y, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
}

void GtkShellWindow::show_edge_cursor(GdkWindow *target, std::optional<GdkWindowEdge> edge) {
  // The cursor is reset when the pointer leaves the border or moves on to another GDK window;
  // otherwise the old window would keep its resize cursor.
  if (edge_cursor_window_ && (!edge || edge_cursor_window_ != target)) {
    gdk_window_set_cursor(edge_cursor_window_, nullptr);
    g_object_unref(edge_cursor_window_);
    edge_cursor_window_ = nullptr;
  }
  if (!edge || !target) return;
  GdkCursor *cursor = gdk_cursor_new_from_name(gdk_window_get_display(target), cursor_name(*edge));
  gdk_window_set_cursor(target, cursor);
  // The GDK window holds its own reference. The name lookup can give null when the cursor theme
  // lacks it, and the inherited cursor is then shown.
  if (cursor) g_object_unref(cursor);
  // Referenced so that the pointer stays valid until the cursor is reset, even if GDK destroys
  // that window first.
  if (!edge_cursor_window_) edge_cursor_window_ = GDK_WINDOW(g_object_ref(target));
}

void GtkShellWindow::on_edge_press(GtkGestureMultiPress *gesture, gint, gdouble, gdouble, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  GdkEventSequence *sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent *event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
  const auto edge = event ? self->edge_at(event) : std::nullopt;
  if (!edge) {
    // Denying ends the gesture's interest in this press, which then goes on to the page as usual.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  // Claimed: the press does not reach the page.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  double x_root = 0, y_root = 0;
  gdk_event_get_root_coords(event, &x_root, &y_root);
  // From here the window manager does the resizing; it needs the root position and the time of the
  // press.
  gtk_window_begin_resize_drag(self->window_, *edge, GDK_BUTTON_PRIMARY, static_cast<gint>(x_root),
                               static_cast<gint>(y_root), gdk_event_get_time(event));
}

void GtkShellWindow::on_edge_motion(GtkEventControllerMotion *, gdouble, gdouble, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  // The controller passes only coordinates, while the cursor has to be set on the GDK window under
  // the pointer. GTK returns a copy of the event, which is freed below.
  GdkEvent *event = gtk_get_current_event();
  if (!event) return;
  self->show_edge_cursor(gdk_event_get_window(event), self->edge_at(event));
  gdk_event_free(event);
}

gboolean GtkShellWindow::on_view_motion(GtkWidget *, GdkEventMotion *event, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  // TRUE ends the handling, so the view gets no motion while the pointer is over an edge.
  return self->edge_at(reinterpret_cast<GdkEvent *>(event)) ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_view_press(GtkWidget *, GdkEventButton *event, gpointer data) {
  // GDK adds separate events for double and triple clicks after the plain presses; only plain ones
  // are recorded. FALSE passes the press on to the page.
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<GtkShellWindow *>(data)->last_press_ = Press{event->button, event->time};
  return FALSE;
}

// ---- Navigation -----------------------------------------------------------------------------------

bool GtkShellWindow::page_is_trusted() const {
  // The address is null when the view is closed or has loaded nothing; the page does not count as
  // the application's own then.
  const char *uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && origin_of(uri) == trusted_origin_;
}

// Decides in two stages. Navigation and new-window actions are judged by their address before
// anything is fetched; blob and data documents are caught in the response stage, where the main
// frame can be recognised.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The navigation decision cannot tell the main frame from a frame; the response can.
    auto *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char *raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // FALSE leaves the decision to WebKit's default, which covers frames, subresources and the
    // application's own documents.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || !raw || !foreign_main_document(raw))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    if (self->on_navigation_dropped_) self->on_navigation_dropped_(raw);
    return TRUE;
  }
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
  // Blob documents of the own origin pass here because they may be meant for a frame; in the main
  // frame the response stage drops them. The slash ends the origin, so another origin that merely
  // begins with the same text does not match.
  if (origin_of(uri) == self->trusted_origin_ || starts_with(uri, "about:") ||
      starts_with(uri, "blob:" + self->trusted_origin_ + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The window that holds the bridge never shows another site: links the user follows to the web
  // open in the browser, and mail addresses in the mail program; anything else (scripted
  // redirects, other schemes) is dropped.
  const bool outside = starts_with(uri, "http://") || starts_with(uri, "https://") || starts_with(uri, "mailto:");
  // Both conditions are needed: a clicked https link opens outside, a scripted redirect to the
  // same address does not.
  if (outside && webkit_navigation_action_is_user_gesture(action)) (void)self->app_.open_url(uri);
  // Called for links that were handed to another program as well, since the navigation inside this
  // window was dropped in either case.
  if (self->on_navigation_dropped_) self->on_navigation_dropped_(uri);
  return TRUE;
}

// Null tells WebKit that no view is provided for the request, in line with the policy that ignores
// new windows.
GtkWidget *GtkShellWindow::on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

// ---- Permissions ----------------------------------------------------------------------------------

// The screen wake lock (the library and the reader keep the screen on) is granted to the
// application's own origin; every other permission is refused, to every origin.
gboolean GtkShellWindow::on_query_permission(WebKitWebView *, WebKitPermissionStateQuery *query, gpointer data) {
  auto *self = static_cast<GtkShellWindow *>(data);
  const char *name = webkit_permission_state_query_get_name(query);
  WebKitSecurityOrigin *origin = webkit_permission_state_query_get_security_origin(query);
  char *origin_text = origin ? webkit_security_origin_to_string(origin) : nullptr;
  const bool granted = name && std::string_view(name) == kWakeLockPermission && origin_text &&
                       origin_of(std::string(origin_text) + "/") == self->trusted_origin_;
  g_free(origin_text);
  // Reached on each path, so every query gets exactly one answer; a missing name or origin counts
  // as denied.
  webkit_permission_state_query_finish(query,
                                       granted ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean GtkShellWindow::on_permission_request(WebKitWebView *, WebKitPermissionRequest *request, gpointer) {
  // Refused without asking the user; TRUE tells WebKit that the request has been dealt with.
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- The command bridge ----------------------------------------------------------------------------

gboolean GtkShellWindow::on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) {
  static_cast<GtkShellWindow *>(data)->handle_message(value, reply);
  return TRUE;
}

// Wraps the script's reply into a Reply that can be answered later, checks the message, and passes
// the command to the application's handler.
void GtkShellWindow::handle_message(JSCValue *value, WebKitScriptMessageReply *reply) {
  // The answer may come after this signal handler has returned, so the reply and its JavaScript
  // context are both referenced here.
  auto pending = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  GtkShellApp *app = &app_;
  Reply answer([app, pending](Response response) {
    std::string text;
    // The first character tells the page what follows: J a JSON result, E a JSON error, B the id
    // under which keep_binary holds the bytes for fetching. A result of 42 is sent as "J42".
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
      // The value has to be created in the context the message came from. The references from
      // above are released afterwards.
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
    // Parsing with exceptions switched off gives a discarded value for broken text. That is not an
    // object, so the check below refuses it.
    message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  // Presence is tested before access, because operator[] on this object would insert a missing
  // key. The types are tested because get<std::string>() throws on anything else.
  const bool well_formed = message.is_object() && message.contains("token") && message["token"].is_string() &&
                           message.contains("command") && message["command"].is_string() &&
                           message.contains("payload") && message["payload"].is_string();
  // Checked for each message, because the view may have moved to another page since the script was
  // injected. The three failures share one answer, which does not tell them apart.
  if (!well_formed || message["token"].get<std::string>() != app_.bridge_token() || !page_is_trusted()) {
    answer.reject_text(kBridgeRefused);
    return;
  }
  // The payload stays text here and is left for the handler to parse. The label tells it which
  // window asked.
  Invoke invoke{message["command"].get<std::string>(), message["payload"].get<std::string>(), label_, answer};
  // A handler returns true once it has taken over the reply, even if it answers later. False, or
  // no handler at all, leads to the unknown command error below.
  const bool handled = app_.builder().commands && app_.builder().commands(invoke);
  if (!handled) invoke.reply.reject_text(unknown_command_text(invoke.command));
}

}  // namespace platform::gtk
