// The GTK shell with the main window's set-up as the application does it (hidden window, the
// start-up script, saved size, menu, reveal fallback), driven by the GUI tests. It reports on
// standard output, one line each: "<ms> <what> <detail>".
//
// The main window is the application's own (lib::application_context: hidden at creation,
// without decorations), and the page may call the shell commands the application grants.
//
// Environment:
//   QV_PROBE_APP_ID        application id (single-instance scope); default com.velthane.reader
//   QV_PROBE_PAGE          "page" (the embedded test page, tests/gui/page; default), "silent"
//                          (does nothing), "events" (reports page events and links out; see
//                          kEventsPage)
//   QV_PROBE_CSP           "production": the application's content security policy; other
//                          text: that policy; unset: one that also admits inline scripts
//   QV_PROBE_NO_STARTUP    set: the start-up script is not injected
//   QV_PROBE_OUTSIDE_URL   the outside address the "events" page links to
//   QV_PROBE_FALLBACK_MS   delay of the reveal fallback (default: the application's)
// "frames" as QV_PROBE_PAGE: a page that reports once three animation frames have run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_menu/desktop_menu.h"
#include "desktop_window/reveal.h"
#include "desktop_window/startup_script.h"
#include "desktop_window/window_size.h"
#include "lib/command_groups.h"
#include "lib/content_policy.h"
#include "lib/run.h"
#include "platform/gtk/gtk_app.h"

namespace {

// A steady clock, so that a change of the system time can't distort the differences the tests take
// between two reported times.
const auto kStart = std::chrono::steady_clock::now();
std::mutex output_mutex;

// Builds one line such as "1234 record info app.window.shown". The lock keeps lines from different
// threads whole. The time is taken before the lock, so neighbouring lines may be slightly out of
// time order. A detail must not contain a line break, or the reader would see two reports; JSON
// details have theirs escaped.
void report(const std::string &what, const std::string &detail = "") {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard lock(output_mutex);
  std::printf("%lld %s %s\n", static_cast<long long>(ms), what.c_str(), detail.c_str());
  // Standard output is usually fully buffered when it goes to a pipe. Without the flush a watching
  // test would get the reports late, in blocks.
  std::fflush(stdout);
}

// The fallback applies only to an unset variable. One that is set but empty gives an empty string.
std::string env(const char *name, const char *fallback = "") {
  const char *value = std::getenv(name);
  return value ? value : fallback;
}

// Has no script, so it never calls a command: only the start-up script or the reveal fallback can
// show its window.
constexpr const char *kSilentPage =
    "<!doctype html><html><head><title>Quorvel</title></head><body><p>silent</p></body></html>";

// Reports every page event through the bridge, and holds links out of the application.
constexpr const char *kEventsPage = R"(<!doctype html><html><head><title>Quorvel</title>
<style>html,body{margin:0;height:100%}a{display:block;width:100%;height:100%}</style></head>
<body><a id="out" href="__OUTSIDE__">outside</a><script>
const n = window.__QUORVEL_NATIVE__;
for (const name of ["quorvel://menu-command", "quorvel://import-requested"]) {
  n.listen(name, (payload) => n.call("probe_report", JSON.stringify({event: name, payload})));
}
n.call("probe_report", JSON.stringify({event: "loaded", payload: location.href}));
n.call("desktop_ui_ready", JSON.stringify({generation: 0}));
</script></body></html>)";

// Frames 1 and 2 each ask for another, and frame 3 sends the report with frames equal to 3. If the
// view runs no animation frames, nothing is reported at all.
constexpr const char *kFramesPage =
    R"(<!doctype html><html><head><title>Quorvel</title></head><body><p>frames</p><script>
let frames = 0;
function frame() {
  if (++frames < 3) return requestAnimationFrame(frame);
  window.__QUORVEL_NATIVE__.call("probe_report", JSON.stringify({frames, visibility: document.visibilityState}));
}
requestAnimationFrame(frame);
</script></body></html>)";

// Serves one page held in memory as index.html and has no other asset. The returned asset is a
// view into page_, not a copy, so this object must outlive its use; the context holds it through a
// shared pointer.
class MemoryAssets final : public platform::Assets {
 public:
  explicit MemoryAssets(std::string page) : page_(std::move(page)) {}
  std::optional<platform::Asset> get(std::string_view path) const override {
    if (path != "index.html") return std::nullopt;
    return platform::Asset{
        "text/html; charset=utf-8",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(page_.data()), page_.size())};
  }

 private:
  std::string page_;
};

// What the callbacks set up in main share. They hold it through a shared pointer, because they run
// long after they were registered.
struct ProbeState {
  // Empty until main fills it in, which has to happen before the set-up and the command handler
  // dereference it.
  std::shared_ptr<desktop_window::Startup> startup;
  // The same object goes to restore_size and to the desktop_reader_expansion command, so both work
  // on one expansion.
  std::shared_ptr<desktop_window::ReaderExpansion> expansion = std::make_shared<desktop_window::ReaderExpansion>();
  desktop_menu::ProxyChoice proxy{true, false};
  desktop_menu::NetworkSettingsAccess network;
  // Main-frame navigations the shell refused, for tests that must know a refusal happened.
  std::vector<std::string> dropped_navigations;
};

// Turns a status into the reply to the page: success resolves with JSON null, and failure rejects
// with the error text.
void answer(platform::Invoke &call, const platform::Status &status) {
  if (status)
    call.reply.resolve_json("null");
  else
    call.reply.reject_text(status.error());
}

// Runs the commands the probe handles itself and replies to the call in each of those branches.
// False means that the name is unknown and no reply was sent, so the caller may pass the call on
// to another handler.
bool handle_command(platform::App &app, ProbeState &state, platform::Invoke &call) {
  auto window = app.window(platform::kMainWindowLabel);
  // With exceptions switched off, a payload that is not JSON gives a discarded value instead of
  // throwing. That lets the echo commands, which use the raw text, take any payload.
  auto args = nlohmann::json::parse(call.payload_json, nullptr, false);
  const std::string &name = call.command;
  // Reported before the command runs, so the line for a command that reveals the window precedes
  // the reveal. Log batches are left out because their entries are reported one by one as
  // page-record.
  if (name != "append_diagnostic_logs") report("command", name);
  if (name == "desktop_startup_ready")
    answer(call, desktop_window::desktop_startup_ready(*state.startup, *window));
  else if (name == "desktop_ui_ready")
    answer(call, desktop_window::desktop_ui_ready(*state.startup, *window, args.value("generation", 0u)));
  else if (name == "desktop_window_state")
    call.reply.resolve_json(desktop_window::desktop_window_state(*state.startup).to_json().dump());
  else if (name == "desktop_menu_language")
    answer(call, desktop_menu::desktop_menu_language(app, args.value("language", ""), state.network));
  else if (name == "desktop_reader_expansion") {
    auto result = desktop_window::desktop_reader_expansion(*state.expansion, *window, args.value("left", 0.0),
                                                           args.value("right", 0.0));
    if (result)
      call.reply.resolve_json(result->to_json().dump());
    else
      call.reply.reject_text(result.error());
  } else if (name == "append_diagnostic_logs") {
    // Without an "entries" member the loop has nothing to report, and the call is still answered
    // with null.
    for (const auto &entry : args.value("entries", nlohmann::json::array()))
      report("page-record", entry.value("event", ""));
    call.reply.resolve_json("null");
  } else if (name == "probe_report") {
    report("page", call.payload_json);
    call.reply.resolve_json("null");
  } else if (name == "dropped_navigations") {
    call.reply.resolve_json(nlohmann::json(state.dropped_navigations).dump());
  } else if (name == "echo") {
    call.reply.resolve_json(call.payload_json);
  } else if (name == "echo_bytes") {
    // Sends the payload's characters back as raw bytes, so that the binary reply path can be
    // checked against known input.
    call.reply.resolve_bytes(std::vector<std::uint8_t>(call.payload_json.begin(), call.payload_json.end()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Fills in the shared state, the context and the builder, has the GTK factory turn them into an
// application, and runs it. The builder and the context are moved into the factory, so everything
// must be registered before that call.
int main(int argc, char **argv) {
  auto state = std::make_shared<ProbeState>();
  // Joins level and event into one detail, such as "warn app.startup.reveal_timeout". The tests
  // match this form, including the level.
  state->startup = std::make_shared<desktop_window::Startup>([](std::string_view level, std::string_view event) {
    report("record", std::string(level) + " " + std::string(event));
  });
  // The proxy choice is loaded from and saved to the shared state only, so it lasts as long as the
  // process and each probe starts with the same values.
  state->network.load = [state]() -> Result<desktop_menu::ProxyChoice> { return state->proxy; };
  state->network.save = [state](bool ignore) -> Result<bool> {
    state->proxy.ignore_system_proxy = ignore;
    return ignore;
  };

  platform::Context context;
  context.config.identifier = env("QV_PROBE_APP_ID", "com.velthane.reader");
  context.config.product_name = "Quorvel";
  context.config.version = "1.1.0";
  context.config.deep_link_schemes = {"quorvel"};
  const std::string policy = env("QV_PROBE_CSP");
  // An empty value counts as unset here. The built-in "events" and "frames" pages carry inline
  // scripts, so they need the last policy or another that admits them; under a plain 'self' they
  // would not run.
  context.config.content_security_policy = policy == "production" ? lib::production_content_security_policy()
                                           : !policy.empty()      ? policy
                                                             : "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                                                               "style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  const std::string page = env("QV_PROBE_PAGE", "page");
  if (page == "silent") {
    context.assets = std::make_shared<MemoryAssets>(kSilentPage);
  } else if (page == "frames") {
    context.assets = std::make_shared<MemoryAssets>(kFramesPage);
  } else if (page == "events") {
    std::string html = kEventsPage;
    // Replaces the single placeholder in the page. The address goes into a double-quoted attribute
    // as it is, so it must not contain a double quote.
    html.replace(html.find("__OUTSIDE__"), std::strlen("__OUTSIDE__"),
                 env("QV_PROBE_OUTSIDE_URL", "https://localhost/"));
    context.assets = std::make_shared<MemoryAssets>(html);
  } else {
    // Any other name, a misspelt one included, ends up with the embedded test page.
    context.assets = platform::gtk::embedded_assets();
  }

  platform::Builder builder;
  // The window must exist before effects, size, menu and fallback are applied to it. A failure to
  // find the data folder, create the window or install the menu ends the set-up with that error,
  // and "setup-done" is then never reported.
  builder.on_setup([state](platform::App &app) -> platform::Status {
    app.state().manage(state->startup);
    auto data_dir = app.app_data_dir();
    if (!data_dir) return platform::failure(data_dir.error());
    platform::WindowSpec spec;
    spec.window = lib::application_context().config.windows.front();
    if (std::getenv("QV_PROBE_NO_STARTUP") == nullptr)
      spec.initialization_scripts.push_back(desktop_window::initialization_script());
    // A request for a new window is only reported; Deny keeps a second window from opening.
    spec.on_new_window = [](const std::string &url) {
      report("new-window", url);
      return platform::NewWindowResponse::Deny;
    };
    // Collected rather than reported, for the page to fetch with the dropped_navigations command.
    spec.on_navigation_dropped = [state](const std::string &url) { state->dropped_navigations.push_back(url); };
    auto window = app.create_window(std::move(spec));
    if (!window) return platform::failure(window.error());
    desktop_window::apply_effects(*state->startup, **window);
    desktop_window::restore_size(*window, *data_dir, state->expansion);
    if (auto menu = desktop_menu::install(app, "en", state->network); !menu) return menu;
    const auto fallback = env("QV_PROBE_FALLBACK_MS");
    // The override is read as whole milliseconds, so 120000 puts the fallback off for two minutes.
    // The tests use that to keep it out of the way.
    desktop_window::schedule_reveal_fallback(
        app, state->startup, *window,
        fallback.empty() ? desktop_window::kRevealFallbackDelay : std::chrono::milliseconds(std::stoll(fallback)));
    app.on_deep_link(
        [](platform::App &, std::vector<std::string> urls) { report("deep-link", nlohmann::json(urls).dump()); });
    // Comes last, so the line tells that everything above succeeded. The fallback was scheduled
    // just before it, which lets a test measure the delay from here.
    report("setup-done");
    return {};
  });
  builder.on_menu_event([state](platform::App &app, const std::string &id) {
    report("menu", id);
    desktop_menu::handle_menu_event(app, id, state->network);
  });
  builder.with_single_instance([](platform::App &app, std::vector<std::string> args, std::string cwd) {
    report("second-launch", nlohmann::json{{"args", args}, {"cwd", cwd}}.dump());
    desktop_window::activate(app);
  });
  // The handler has to be registered before the application exists, so it gets this empty slot,
  // filled once the factory has succeeded. Calls that arrive earlier are declined. The slot holds
  // a plain pointer and so doesn't keep the application alive.
  auto running = std::make_shared<platform::App *>(nullptr);
  auto granted = std::make_shared<lib::CommandTable>();
  lib::register_plugin_commands(*granted);
  builder.invoke_handler([state, running, granted](platform::Invoke &call) -> bool {
    if (!*running) return false;
    // The probe's own commands come first, so its version wins where the granted table has the
    // same name.
    return handle_command(**running, *state, call) || granted->handle(**running, call);
  });
  std::vector<std::string> arguments(argv, argv + argc);
  auto made = platform::gtk::factory(arguments)(std::move(builder), std::move(context));
  if (!made) {
    // Goes to standard error, because standard output carries only report lines.
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<platform::App> app = *made;
  *running = app.get();
  return app->run([](platform::App &, platform::RunEvent &event) {
    if (event.kind == platform::RunEvent::Kind::Exit) report("exit");
  });
}
