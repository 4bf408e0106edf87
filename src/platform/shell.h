// The window shell: the one interface between the application and the desktop it runs on.
// Backends: `gtk` (GTK 3 + WebKitGTK, the real one) and `headless` (in-process, for tests and
// tools/qvctl). Nothing above this layer knows which backend it runs on.
//
// Failures of the shell itself are display texts (`Expected<T>` holds a std::string error).
// Unless a member says otherwise, App and Window members may be called from any thread; the
// backend moves the work to its main thread where the toolkit needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reply.h"
#include "platform/runtime.h"
#include "platform/state_registry.h"

namespace platform {

template <class T>
using Expected = std::expected<T, std::string>;
using Status = Expected<void>;

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// ---- Geometry -------------------------------------------------------------------------------

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize &) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition &) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize &) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition &) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The usable part of the monitor (without panels and docks), in physical pixels.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// ---- Configuration --------------------------------------------------------------------------

// How a webview reaches the network. Filled by the network module, applied by the backend.
struct WebviewNetworkConfig {
  // "socks5://127.0.0.1:PORT" while the system-proxy bypass is in force; none: system settings.
  std::optional<std::string> socks5_proxy_url;
  std::vector<std::string> proxy_ignore_hosts;
  // Origin patterns ("https://*/*") for which the page's cross-origin checks are turned off.
  std::vector<std::string> cors_allowlist;
};

struct WindowConfig {
  std::string label;
  std::string url;  // page of the embedded assets, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  // False: no system title bar or frame (the page draws the window's chrome); a resizable
  // window still resizes at its edges.
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop = true;
};

enum class NewWindowResponse { Allow, Deny };

// Everything the backend needs to create one window with its webview.
struct WindowSpec {
  WindowConfig window;
  // Scripts run before the page's own scripts, in the main frame only, in this order.
  std::vector<std::string> initialization_scripts;
  // Asked when the page wants to open a new window; none: the backend denies.
  std::function<NewWindowResponse(const std::string &url)> on_new_window;
  std::optional<WebviewNetworkConfig> network;
  // Told after the backend refused to show a document in the main frame (a scripted redirect, another
  // scheme, a foreign response); the page itself cannot observe a refused navigation.
  std::function<void(const std::string &url)> on_navigation_dropped;
};

struct AppConfig {
  std::string identifier;    // "com.velthane.reader"
  std::string product_name;  // "Quorvel"
  std::string version;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;  // ["quorvel"]
  std::string updater_pubkey;                  // Base64 of the minisign public-key file
  std::string content_security_policy;
  // The application's icon as PNG images of several sizes, smallest first; every window shows it.
  std::vector<std::span<const std::uint8_t>> icon_pngs;
};

struct Asset {
  std::string mime_type;
  std::span<const std::uint8_t> bytes;  // lives as long as the Assets object
};

// The embedded web application. Thread safety: `get` may be called from any thread.
class Assets {
 public:
  virtual ~Assets() = default;
  // The asset at `path` ("index.html", "assets/app.js"), or none.
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// The generated application context: configuration, embedded assets and policy data.
struct Context {
  AppConfig config;
  std::shared_ptr<const Assets> assets;
};

// ---- Custom URI schemes ---------------------------------------------------------------------

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header &) const = default;
};

struct SchemeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string url;     // the full URL, "quorvel-cover://localhost/<id>"
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;
  std::string window_label;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  std::vector<Header> headers;  // sent in this order
  std::vector<std::uint8_t> body;
};

class App;
// Called on the thread on which the backend receives scheme requests; answers before returning.
using SchemeHandler = std::function<SchemeResponse(App &, const SchemeRequest &)>;

// ---- Menus ----------------------------------------------------------------------------------

// Items the platform supplies with their own behaviour and shortcut; the menu sets only the text.
enum class PredefinedItem {
  Separator,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Hide,
  Quit,
  CloseWindow,
  Fullscreen,
  Minimize
};

struct MenuItem {
  enum class Kind { Action, Check, Predefined, Submenu };
  Kind kind = Kind::Action;
  std::string id;                          // Action and Check: the id the menu-event handler receives
  std::string text;                        // empty for a predefined item: the platform's own text
  std::optional<std::string> accelerator;  // "CmdOrCtrl+O", "CmdOrCtrl+="
  bool enabled = true;
  bool checked = false;  // Check only
  PredefinedItem predefined = PredefinedItem::Separator;
  std::vector<MenuItem> items;  // Submenu only

  static MenuItem action(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt);
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem standard(PredefinedItem item, std::string text = {});
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);
};

// The application's menu bar: its top-level entries are submenus.
struct Menu {
  std::vector<MenuItem> items;
};

// Called on the main thread with the clicked item's id.
using MenuEventHandler = std::function<void(App &, const std::string &item_id)>;

// ---- Status-bar text and media controls -----------------------------------------------------

// A line of text shown in the desktop's status area (the indicator's label on Linux).
struct StatusText {
  std::string text;
  // Highlighted range in UTF-16 code units: start, length.
  std::optional<std::pair<std::size_t, std::size_t>> highlight;
  // The whole text, shown on hover where the desktop can.
  std::string tooltip{};
  // The longest text the label is sized for, so that the item keeps one width.
  std::string guide{};
  bool operator==(const StatusText &) const = default;
};

enum class PlaybackState { Stopped, Paused, Playing };

struct MediaMetadata {
  std::string title;
  std::string artist;
  std::optional<std::string> art_url;  // file:// URL of the artwork image
  bool operator==(const MediaMetadata &) const = default;
};

enum class MediaCommand { Play, Pause, Toggle };
// What a remote-command handler tells the system.
enum class MediaCommandResult { Success, NoSuchContent, Failed };
// Called on the main thread for each media key or remote command.
using MediaCommandHandler = std::function<MediaCommandResult(MediaCommand)>;

// ---- Dialogs --------------------------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};
struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::optional<std::filesystem::path> default_directory;
  std::vector<FileFilter> filters;
};
enum class MessageKind { Info, Warning, Error };
struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
};

// ---- Windows --------------------------------------------------------------------------------

struct WindowEvent {
  enum class Kind {
    Resized,
    Moved,
    Focused,
    CloseRequested,
    Destroyed,
    ScaleFactorChanged,
    DragEnter,
    DragOver,
    DragDrop,
    DragLeave
  };
  Kind kind = Kind::Resized;
  PhysicalSize size;                         // Resized
  PhysicalPosition position;                 // Moved, drag positions
  bool focused = false;                      // Focused
  double scale_factor = 1.0;                 // ScaleFactorChanged
  std::vector<std::filesystem::path> paths;  // DragEnter, DragDrop
};

class Window;
// Called on the main thread.
using WindowEventHandler = std::function<void(Window &, const WindowEvent &)>;

enum class Theme { Light, Dark };

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string &label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Expected<bool> is_visible() = 0;
  virtual Expected<bool> is_minimized() = 0;
  virtual Expected<bool> is_maximized() = 0;
  virtual Expected<bool> is_fullscreen() = 0;
  virtual Expected<bool> is_focused() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;

  // The controls of the chrome the page draws (the window has no system title bar).
  virtual Status minimize() = 0;
  // Maximises a window that is not maximised, restores one that is.
  virtual Status toggle_maximize() = 0;
  // Lets the pointer move the window, as a press on a title bar does: from the pointer's
  // position while the button that pressed the page is held; nothing once it is released.
  virtual Status start_dragging() = 0;
  // Closes the window the way its system close button does: the window-event handlers see
  // CloseRequested; closing the main window asks the application to quit (an exit request
  // without a code, which the run-event handler may hold).
  virtual Status close() = 0;
  // The window's colour scheme; none follows the desktop's. The Linux shell always follows the
  // desktop's and accepts every request without effect.
  virtual Status set_theme(std::optional<Theme> theme) = 0;
  // The webview's zoom factor (1 is 100 %). Requires a finite factor above 0.
  virtual Status set_zoom(double factor) = 0;

  virtual Expected<PhysicalSize> inner_size() = 0;
  virtual Expected<PhysicalSize> outer_size() = 0;
  virtual Expected<PhysicalPosition> inner_position() = 0;
  virtual Expected<PhysicalPosition> outer_position() = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Expected<double> scale_factor() = 0;
  // The monitor the window is on; none when the window is on no monitor.
  virtual Expected<std::optional<Monitor>> current_monitor() = 0;

  // Queues `script` for evaluation in the webview's main frame; succeeds once queued.
  virtual Status eval(std::string script) = 0;
  // As `eval`; `done` is called on the main thread with the result as JSON text or the error.
  virtual Status eval_with_callback(std::string script, std::function<void(Expected<std::string>)> done) = 0;

  // Adds a listener of this window's own events, called on the main thread after the
  // application's window-event handler; it stays for the window's life.
  virtual void add_event_listener(WindowEventHandler handler) = 0;
};

// ---- Application ----------------------------------------------------------------------------

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Opened, Reopen };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;   // ExitRequested: the code asked for, none for a user's quit
  std::vector<std::string> urls;  // Opened: the URLs the system asks the application to open
  // ExitRequested only: keeps the application running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

// Called on the main thread for every application-level run event.
using RunEventHandler = std::function<void(App &, RunEvent &)>;
// The set-up step: called once on the main thread when the event loop starts. An error ends the
// process with "Failed to setup app: " followed by the error's text.
using SetupHandler = std::function<Status(App &)>;
// A second launch's arguments (the program first) and working directory.
using SingleInstanceHandler = std::function<void(App &, std::vector<std::string> args, std::string cwd)>;
// Links delivered while the application runs.
using DeepLinkHandler = std::function<void(App &, std::vector<std::string> urls)>;

class App {
 public:
  virtual ~App() = default;

  virtual const Context &context() const = 0;
  virtual StateRegistry &state() = 0;
  // Created on first use; lives until the application ends.
  virtual Runtime &runtime() = 0;

  // Main thread.
  virtual bool is_main_thread() const = 0;
  // Queues `work` to the main thread; succeeds once queued.
  virtual Status run_on_main_thread(std::function<void()> work) = 0;

  // Broadcasts an event to every page: name and JSON text payload ("null" for none).
  virtual Status emit(std::string_view event, std::string payload_json) = 0;

  // Creates a window with its webview. Requires a label no other window has.
  virtual Expected<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;
  // The window with that label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // $XDG_DATA_HOME/<identifier> and $XDG_STATE_HOME/<identifier>/logs (backends may redirect).
  virtual Expected<std::filesystem::path> app_data_dir() = 0;
  virtual Expected<std::filesystem::path> app_log_dir() = 0;
  // The process's own arguments (the program first) and working directory at launch.
  virtual std::vector<std::string> launch_arguments() const = 0;
  virtual std::filesystem::path launch_directory() const = 0;

  // Menus: replaces the whole menu bar; check items are found by id in the current menu.
  virtual Status set_menu(Menu menu) = 0;
  virtual Status set_menu_item_checked(std::string_view id, bool checked) = 0;
  virtual Expected<bool> menu_item_checked(std::string_view id) = 0;

  // Status-bar text; none removes it. `on_status_activated` is called on a click.
  virtual Status set_status_text(std::optional<StatusText> text) = 0;
  virtual void on_status_activated(std::function<void()> handler) = 0;

  // Media controls: none hides the application from the system's now-playing list.
  virtual Status set_media_metadata(std::optional<MediaMetadata> metadata) = 0;
  virtual Status set_playback_state(PlaybackState state) = 0;
  virtual Expected<PlaybackState> playback_state() = 0;
  virtual void on_media_command(MediaCommandHandler handler) = 0;

  // Opens a URL in the system's default handler (the browser), or a directory in the file manager.
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(const std::filesystem::path &path) = 0;

  // Dialogs. `done` is called once, on the main thread; none when the user cancels.
  virtual void save_file_dialog(SaveDialogOptions options,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void message_dialog(MessageDialogOptions options, std::function<void()> done) = 0;

  // Deep links: the links the process was launched with, and a listener for later ones.
  virtual Expected<std::vector<std::string>> launch_links() = 0;
  virtual void on_deep_link(DeepLinkHandler handler) = 0;

  // Asks the event loop to end with `code`; the run-event handler sees ExitRequested with it.
  virtual void request_exit(int code) = 0;

  // Runs the event loop on the calling thread, which becomes the main thread: the set-up step
  // first, then events until the exit goes ahead. Returns the exit status. Call once.
  virtual int run(RunEventHandler handler) = 0;
};

// What `run` registers before the application is built; backends read it. Registrations are
// recorded in `registrations` in the order made.
enum class Facility { SingleInstance, DeepLink, Dialog, Opener, Updater };

struct Builder {
  struct Scheme {
    std::string name;
    SchemeHandler handler;
  };
  std::vector<Scheme> schemes;
  SetupHandler setup;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  SingleInstanceHandler single_instance;
  std::vector<Facility> facilities;
  CommandHandler commands;
  std::vector<std::string> registrations;

  Builder &register_uri_scheme(std::string name, SchemeHandler handler);
  Builder &on_setup(SetupHandler handler);
  Builder &on_window_event(WindowEventHandler handler);
  Builder &on_menu_event(MenuEventHandler handler);
  Builder &with_single_instance(SingleInstanceHandler handler);
  Builder &with_facility(Facility facility);
  Builder &invoke_handler(CommandHandler handler);
};

std::string_view facility_name(Facility facility);

// Builds the application from what `run` registered and the generated context.
using AppFactory = std::function<Expected<std::shared_ptr<App>>(Builder builder, Context context)>;

// The label and name of the application's one window.
inline constexpr std::string_view kMainWindowLabel = "main";
// The origin under which a window shell serves the embedded web application.
inline constexpr std::string_view kAppOrigin = "quorvel-app://localhost";

}  // namespace platform
