// Desktop commands: the main window's reveal, state and reader expansion, the menu language and
// the files opened from outside. Their failures are plain texts.
#include "lib/command_groups.h"
#if QV_HAVE_DESKTOP_WINDOW
#include "desktop_window/reveal.h"
#include "desktop_window/window_size.h"
#endif
#if QV_HAVE_EXTERNAL_FILES
#include "external_files/external_files.h"
#endif
#if QV_HAVE_MENU_SUBTITLE
#include "menu_subtitle/commands.h"
#endif
#if QV_HAVE_NOW_PLAYING
#include "now_playing/commands.h"
#endif
#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
#include "desktop_menu/desktop_menu.h"
#include "lib/menu_access.h"
#endif

namespace lib {

namespace {

#if QV_HAVE_DESKTOP_WINDOW
inline constexpr const char *kWindowOnly = "This operation is only available to the main window";

// The calling window when it is the main window; otherwise answers kWindowOnly.
std::shared_ptr<platform::Window> main_window(Call &call) {
  // A main label whose window is no longer there gives null as well, and so gets the same answer
  // as a foreign window.
  auto window = call.window_label() == platform::kMainWindowLabel ? call.window() : nullptr;
  if (!window) call.reply_text(kWindowOnly);
  return window;
}

void desktop_ui_ready(Call &call) {
  auto generation = call.args().u32("generation");
  // A failed read leaves generation at 0, so this check has to come before any use. It also comes
  // before the window check: a bad argument is reported even to a window that would be refused.
  if (call.answered_argument_error()) return;
  auto window = main_window(call);
  // The state is looked up only when there is a window, because main_window() has already answered
  // the refused call and a second answer must not follow.
  auto startup = window ? call.state<desktop_window::Startup>("Startup") : nullptr;
  if (startup) call.reply(desktop_window::desktop_ui_ready(*startup, *window, generation));
}

void desktop_window_state(Call &call) {
  auto window = main_window(call);
  auto startup = window ? call.state<desktop_window::Startup>("Startup") : nullptr;
  if (startup) call.reply_value(desktop_window::desktop_window_state(*startup).to_json());
}

void desktop_startup_ready(Call &call) {
  auto window = main_window(call);
  auto startup = window ? call.state<desktop_window::Startup>("Startup") : nullptr;
  if (startup) call.reply(desktop_window::desktop_startup_ready(*startup, *window));
}

void desktop_reader_expansion(Call &call) {
  auto left = call.args().f64("left");
  auto right = call.args().f64("right");
  // One check covers both reads, since the first failure is kept: if left and right are both
  // wrong, the answer names left. f64 sets no range, so negative numbers pass on to
  // desktop_reader_expansion.
  if (call.answered_argument_error()) return;
  auto window = main_window(call);
  auto expansion = window ? call.state<desktop_window::ReaderExpansion>("ReaderExpansion") : nullptr;
  if (!expansion) return;
  auto result = desktop_window::desktop_reader_expansion(*expansion, *window, left, right);
  // A failure goes out as plain text, a success as JSON; the return keeps the call from being
  // answered twice.
  if (!result) {
    call.reply_text(result.error());
    return;
  }
  call.reply_value(result->to_json());
}
#endif

#if QV_HAVE_EXTERNAL_FILES
void release_external_files(Call &call) {
  auto tokens = call.args().texts("tokens");
  // An empty list is a valid argument and still reaches release(); a list with one wrong item is
  // refused whole, so no token of it is released.
  if (call.answered_argument_error()) return;
  auto inbox = call.state<external_files::ExternalFiles>("ExternalFiles");
  if (!inbox) return;
  inbox->release(tokens);
  call.reply_null();
}

void take_pending_open_files(Call &call) {
  if (auto inbox = call.state<external_files::ExternalFiles>("ExternalFiles"))
    call.reply_value(external_files::to_json(inbox->take_pending()));
}

// Asynchronous: the file is read on the blocking pool and answered from there.
void read_external_file(Call &call) {
  auto token = call.args().text("token");
  if (call.answered_argument_error()) return;
  auto inbox = call.state<external_files::ExternalFiles>("ExternalFiles");
  if (!inbox) return;
  // The work may run after this handler has returned, so it holds its own copies of inbox and
  // token. The NativeError is the answer when the work ends without a result.
  reply_blocking(
      call, [inbox, token] { return inbox->read(token); },
      NativeError::make("EXTERNAL_FILE_READ", "File read task stopped."),
      [](Call &answering, Result<std::string> &bytes) {
        if (!bytes) {
          answering.reply_error(bytes.error());
          return;
        }
        // The content arrives in a std::string used as a byte container and is copied into the
        // vector that reply_bytes takes.
        answering.reply_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      });
}
#endif

#if QV_HAVE_MENU_SUBTITLE
void update_menu_subtitle(Call &call) {
  auto &args = call.args();
  auto enabled = args.boolean("enabled");
  auto paused = args.boolean("paused");
  auto text = args.text("text");
  auto rate = args.f64("rate");
  // After the first failed read the later ones return defaults, so this single check keeps a
  // made-up false, empty text or zero rate from reaching the subtitle.
  if (call.answered_argument_error()) return;
  call.reply(menu_subtitle::update_menu_subtitle(call.app(), enabled, paused, std::move(text), rate));
}

void highlight_menu_subtitle(Call &call) {
  auto &args = call.args();
  auto text = args.text("text");
  // size() reads through u64, so -1 and 1.5 are refused as arguments while 0 passes.
  auto start = args.size("start");
  auto length = args.size("length");
  if (call.answered_argument_error()) return;
  call.reply(menu_subtitle::highlight_menu_subtitle(call.app(), std::move(text), start, length));
}
#endif

#if QV_HAVE_NOW_PLAYING
void update_now_playing(Call &call) {
  auto &args = call.args();
  auto book_key = args.text("bookKey");
  auto title = args.text("title");
  auto active = args.boolean("active");
  auto playing = args.boolean("playing");
  // Only type and NUL characters have been checked by now; an empty bookKey or title passes
  // through.
  if (call.answered_argument_error()) return;
  call.reply(now_playing::update_now_playing(call.app(), std::move(book_key), std::move(title), active, playing));
}
#endif

#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
void desktop_menu_language(Call &call) {
  auto language = call.args().text("language");
  if (call.answered_argument_error()) return;
  // main_window() is compiled under another switch and answers another text, so the test is
  // written out here. The window itself is not used afterwards, only its presence matters.
  if (call.window_label() != platform::kMainWindowLabel || !call.window()) {
    call.reply_text("Main window required");
    return;
  }
  call.reply(desktop_menu::desktop_menu_language(call.app(), language, menu_network_access(call.app())));
}
#endif

}  // namespace

// With every switch off the table is not touched, hence maybe_unused. Each guard matches the one
// around its handlers, since a name registered outside it would not compile. read_external_file is
// the Async entry because it answers from the blocking pool.
void register_desktop_commands([[maybe_unused]] CommandTable &table) {
#if QV_HAVE_DESKTOP_WINDOW
  table.add("desktop_ui_ready", Mode::Sync, desktop_ui_ready);
  table.add("desktop_window_state", Mode::Sync, desktop_window_state);
  table.add("desktop_startup_ready", Mode::Sync, desktop_startup_ready);
  table.add("desktop_reader_expansion", Mode::Sync, desktop_reader_expansion);
#endif
#if QV_HAVE_EXTERNAL_FILES
  table.add("release_external_files", Mode::Sync, release_external_files);
  table.add("take_pending_open_files", Mode::Sync, take_pending_open_files);
  table.add("read_external_file", Mode::Async, read_external_file);
#endif
#if QV_HAVE_MENU_SUBTITLE
  table.add("update_menu_subtitle", Mode::Sync, update_menu_subtitle);
  table.add("highlight_menu_subtitle", Mode::Sync, highlight_menu_subtitle);
#endif
#if QV_HAVE_NOW_PLAYING
  table.add("update_now_playing", Mode::Sync, update_now_playing);
#endif
#if QV_HAVE_DESKTOP_MENU && QV_HAVE_NETWORK
  table.add("desktop_menu_language", Mode::Sync, desktop_menu_language);
#endif
}

}  // namespace lib
