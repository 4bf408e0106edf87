// Inside the GTK backend: the application and window classes, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_scheme.h"
#include "platform/deep_links.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/mpris.h"
#include "platform/gtk/status_indicator.h"

namespace platform::gtk {

std::string mime_type_for(std::string_view path);

// A menu accelerator ("CmdOrCtrl+Shift+O", "F11") in GTK's notation ("<Primary><Shift>o", "F11").
std::string accelerator_for(const std::string &spec);

// The resize border of a window without decorations: kResizeBorder pixels along each side, and
// corners that reach kResizeCorner pixels along both sides they join.
inline constexpr int kResizeBorder = 6;
inline constexpr int kResizeCorner = 16;
// The edge a press at (x, y) of a window of that size resizes, in logical pixels from its
// top-left corner; none inside the border or outside the window.
std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height);

class GtkShellApp;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkShellApp &app, std::string label);
  ~GtkShellWindow() override;

  // Main thread: builds the toplevel and its webview and starts loading the page.
  Status build(const WindowSpec &spec);

  const std::string &label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Expected<bool> is_visible() override;
  Expected<bool> is_minimized() override;
  Expected<bool> is_maximized() override;
  Expected<bool> is_fullscreen() override;
  Expected<bool> is_focused() override;
  Status set_fullscreen(bool fullscreen) override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status start_dragging() override;
  Status close() override;
  Status set_theme(std::optional<Theme> theme) override;
  Status set_zoom(double factor) override;
  Expected<PhysicalSize> inner_size() override;
  Expected<PhysicalSize> outer_size() override;
  Expected<PhysicalPosition> inner_position() override;
  Expected<PhysicalPosition> outer_position() override;
  Status set_size(LogicalSize size) override;
  Status set_position(LogicalPosition position) override;
  Expected<double> scale_factor() override;
  Expected<std::optional<Monitor>> current_monitor() override;
  Status eval(std::string script) override;
  Status eval_with_callback(std::string script, std::function<void(Expected<std::string>)> done) override;
  void add_event_listener(WindowEventHandler handler) override;

  // Main thread only.
  WebKitWebView *view() const { return view_; }
  GtkWindow *toplevel() const { return window_; }
  void dispatch_event(const WindowEvent &event);
  void iconify();
  void destroy_widgets();

 private:
  static gboolean on_configure(GtkWidget *, GdkEventConfigure *event, gpointer self);
  static gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer self);
  static gboolean on_focus_in(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_focus_out(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_drag_motion(GtkWidget *, GdkDragContext *, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget *, GdkDragContext *, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget *, GdkDragContext *, gint x, gint y, guint time, gpointer self);
  void report_drop();
  static void on_drag_data_received(GtkWidget *, GdkDragContext *, gint x, gint y, GtkSelectionData *data, guint info,
                                    guint time, gpointer self);
  static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_query_permission(WebKitWebView *, WebKitPermissionStateQuery *query, gpointer self);
  static gboolean on_permission_request(WebKitWebView *, WebKitPermissionRequest *request, gpointer self);
  static gboolean on_view_press(GtkWidget *, GdkEventButton *event, gpointer self);
  static void on_edge_press(GtkGestureMultiPress *gesture, gint presses, gdouble x, gdouble y, gpointer self);
  static void on_edge_motion(GtkEventControllerMotion *, gdouble x, gdouble y, gpointer self);
  static gboolean on_view_motion(GtkWidget *, GdkEventMotion *event, gpointer self);
  static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer self);
  static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                             gpointer self);

  // The monitor the window is on, or will be on once shown.
  GdkMonitor *monitor() const;
  // Where the window goes when it is revealed, in logical pixels.
  std::pair<int, int> reveal_position() const;
  void handle_message(JSCValue *value, WebKitScriptMessageReply *reply);
  bool page_is_trusted() const;
  // What closing the window does (its close button, `close`); true when the window stays.
  bool request_close();
  // The resize border of a window without decorations: the edge under the point of `event`.
  void add_resize_border();
  std::optional<GdkWindowEdge> edge_at(const GdkEvent *event) const;
  void show_edge_cursor(GdkWindow *target, std::optional<GdkWindowEdge> edge);

  GtkShellApp &app_;
  std::string label_;
  GtkWindow *window_ = nullptr;
  WebKitWebView *view_ = nullptr;
  WebKitUserContentManager *content_ = nullptr;
  std::function<NewWindowResponse(const std::string &)> on_new_window_;
  std::function<void(const std::string &)> on_navigation_dropped_;
  std::string trusted_origin_;  // the origin of the window's own page
  std::vector<WindowEventHandler> listeners_;
  // While true the window is mapped off-screen and transparent: its page paints, nobody sees it.
  bool prerevealed_ = false;
  // Set between a drop and the arrival of its data (the view also asks for data while hovering).
  bool drop_pending_ = false;
  // The drag under way over the view (compared, never dereferenced), whether it is inside, and
  // the paths its data named.
  GdkDragContext *drag_context_ = nullptr;
  bool drag_inside_ = false;
  std::vector<std::filesystem::path> drag_paths_;
  std::optional<std::pair<int, int>> pending_position_;
  // A size asked for that the window has not taken yet (GTK reports the old one until then).
  std::optional<std::pair<int, int>> requested_size_;
  std::pair<int, int> logical_size() const;
  int last_width_ = 0, last_height_ = 0, last_x_ = 0, last_y_ = 0;
  bool maximized_ = false, fullscreen_ = false, minimized_ = false, focused_ = false;
  std::vector<gulong> view_handlers_;
  // The last press of a pointer button on the page: `start_dragging` moves with that button.
  struct Press {
    guint button = 0;
    guint32 time = GDK_CURRENT_TIME;
  };
  std::optional<Press> last_press_;
  // The resize border's controllers (capture phase on the toplevel, so that they see presses
  // and moves before the webview does) and the window whose cursor shows an edge.
  GtkGesture *edge_press_ = nullptr;
  GtkEventController *edge_motion_ = nullptr;
  GdkWindow *edge_cursor_window_ = nullptr;
};

class GtkShellApp final : public App, public std::enable_shared_from_this<GtkShellApp> {
 public:
  GtkShellApp(Builder builder, Context context, std::vector<std::string> arguments);
  ~GtkShellApp() override;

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
  std::vector<std::string> launch_arguments() const override { return arguments_; }
  std::filesystem::path launch_directory() const override { return launch_directory_; }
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
  int run(RunEventHandler handler) override;

  // Main thread only, for the windows.
  WebKitWebContext *web_context() const { return web_context_; }
  GtkApplication *application() const { return application_; }
  bool automation() const { return automation_; }
  const std::string &bridge_token() const { return bridge_token_; }
  std::string start_url(const std::string &page) const;
  const std::string &app_origin() const { return app_origin_; }
  const Builder &builder() const { return builder_; }
  // Holds a byte result for the page to fetch once; returns its id.
  std::string keep_binary(std::vector<std::uint8_t> bytes);
  // The window whose webview this is, or null.
  std::shared_ptr<GtkShellWindow> window_for(WebKitWebView *view);
  // The user asked to quit (menu, closing the main window): an exit request without a code.
  void user_quit();
  void forget_window(const std::string &label);

  // Runs `work` on the main thread and waits for its result.
  template <class F>
  auto on_main(F work) -> decltype(work()) {
    if (is_main_thread()) return work();
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    if (!run_on_main_thread([task] { (*task)(); })) throw std::runtime_error("event loop has ended");
    return result.get();
  }

 private:
  static void on_startup(GApplication *, gpointer self);
  static int on_command_line(GApplication *, GApplicationCommandLine *command_line, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest *request, gpointer self);
  static void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer self);

  void create_web_context();
  void install_window_icon();
  void first_launch();
  void second_launch(std::vector<std::string> args, std::string cwd);
  void serve(WebKitURISchemeRequest *request);
  SchemeResponse serve_app_scheme(const SchemeRequest &request);
  void exit_requested(std::optional<int> code);
  void exit_now(int code);
  void add_menu_items(GMenu *menu, const std::vector<MenuItem> &items);
  void clear_menu_actions();
  void open_file_urls(const std::vector<std::string> &args);

  Builder builder_;
  Context context_;
  std::vector<std::string> arguments_;  // without kAutomationFlag
  std::filesystem::path launch_directory_;
  bool automation_ = false;
  StateRegistry state_;
  std::string bridge_token_;
  std::string app_origin_;

  mutable std::mutex runtime_mutex_;
  std::unique_ptr<Runtime> runtime_;

  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{false};
  GtkApplication *application_ = nullptr;
  WebKitWebContext *web_context_ = nullptr;
  RunEventHandler run_handler_;
  bool launched_ = false;
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;

  // Main thread only: the actions of the current menu and their accelerators.
  std::vector<std::string> menu_actions_;
  GMenu *menubar_ = nullptr;

  std::mutex handlers_mutex_;
  DeepLinkListener deep_links_;  // links of later launches, kept until the listener is registered
  std::function<void()> status_handler_;
  MediaCommandHandler media_handler_;
  PlaybackState playback_state_ = PlaybackState::Stopped;
  // Main thread only, made on first use: the tray indicator and the MPRIS player.
  std::unique_ptr<StatusIndicator> indicator_;
  std::unique_ptr<Mpris> mpris_;
  Mpris &mpris();

  struct Binary {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point kept;
  };
  std::mutex binaries_mutex_;
  std::map<std::string, Binary, std::less<>> binaries_;
};

}  // namespace platform::gtk
