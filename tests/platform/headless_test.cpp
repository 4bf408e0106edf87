#include "platform/headless/headless.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>

#include <asio/execution_context.hpp>

#include <gtest/gtest.h>

#include "platform/panic.h"

namespace {

using platform::headless::HeadlessApp;

// Holds exactly one window configuration, which echo_builder's set-up needs because it takes the
// first entry of the list.
platform::Context test_context() {
  platform::Context context;
  context.config.identifier = "com.velthane.reader";
  platform::WindowConfig main;
  main.label = "main";
  main.visible = false;
  main.width = 1180;
  main.height = 760;
  context.config.windows.push_back(main);
  return context;
}

// A builder whose set-up creates the window "main" from the configuration, and whose command
// handler knows "echo" (answers its payload) and "bytes".
platform::Builder echo_builder() {
  platform::Builder builder;
  builder.on_setup([](platform::App &app) -> platform::Status {
    // The window's initialization script is there to be found again in the recording.
    platform::WindowSpec spec{app.context().config.windows.front(), {"window.__boot = 1;"}, nullptr, std::nullopt};
    auto window = app.create_window(std::move(spec));
    if (!window) return platform::failure(window.error());
    return {};
  });
  builder.invoke_handler([](platform::Invoke &call) {
    if (call.command == "echo") {
      call.reply.resolve_json(call.payload_json);
      return true;
    }
    if (call.command == "bytes") {
      call.reply.resolve_bytes({1, 2, 3});
      return true;
    }
    // Returning false tells the application that the command is not known here, which it turns
    // into the "not found" error for the page.
    return false;
  });
  builder.register_uri_scheme("quorvel-cover", [](platform::App &, const platform::SchemeRequest &request) {
    // Sends the request's Range value back as Content-Range, so a test can see that the header
    // arrived. Asking for "RANGE" also shows that the lookup ignores case.
    return platform::SchemeResponse{206, {{"Content-Range", request.header("RANGE").value_or("none")}}, {'x'}};
  });
  return builder;
}

TEST(Headless, RunsSetupThenCommandsOnItsMainThread) {
  auto app = HeadlessApp::create(echo_builder(), test_context(), {});
  ASSERT_TRUE(app->start(nullptr));
  // The application runs its main loop on a thread of its own, so the test's thread is not the
  // main one.
  EXPECT_FALSE(app->is_main_thread());

  auto echoed = app->invoke("main", "echo", R"({"a":1})");
  ASSERT_TRUE(echoed.answered);
  EXPECT_EQ(echoed.response.kind, platform::Response::Kind::Json);
  EXPECT_EQ(echoed.response.json, R"({"a":1})");

  auto bytes = app->invoke("main", "bytes", "{}");
  EXPECT_EQ(bytes.response.kind, platform::Response::Kind::Bytes);
  EXPECT_EQ(bytes.response.bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  auto unknown = app->invoke("main", "nope", "{}");
  EXPECT_EQ(unknown.response.kind, platform::Response::Kind::Error);
  // An error's text is itself JSON, a string with its quotes, which is why the quotes are part of
  // the comparison.
  EXPECT_EQ(unknown.response.json, "\"Command nope not found\"");
  // The builder's handler does not know this name either, yet the answer is "not allowed" and not
  // "not found": window commands of this form are refused in their own way.
  auto refused = app->invoke("main", "plugin:window|hide", "{}");
  EXPECT_EQ(refused.response.kind, platform::Response::Kind::Error);
  EXPECT_EQ(refused.response.json, "\"plugin:window|hide not allowed\"");

  std::atomic<bool> on_main{false};
  ASSERT_TRUE(app->run_on_main_thread([&] { on_main = app->is_main_thread(); }));
  // The task above was only queued; settle waits until the main thread has run it, and only then
  // does the flag mean something.
  ASSERT_TRUE(app->settle());
  EXPECT_TRUE(on_main.load());

  auto recorded = app->recording();
  ASSERT_EQ(recorded.created_windows.size(), 1u);
  EXPECT_FALSE(recorded.created_windows[0].window.visible);
  EXPECT_EQ(recorded.created_windows[0].initialization_scripts, std::vector<std::string>{"window.__boot = 1;"});
  EXPECT_EQ(*app->window("main")->is_visible(), false);

  app->request_exit(3);
  EXPECT_EQ(app->wait_for_exit(), 3);
  // Once the loop has ended, work is refused and a command gets an error at once, so a late caller
  // does not wait for an answer that cannot come.
  EXPECT_FALSE(app->run_on_main_thread([] {}));
  EXPECT_EQ(app->invoke("main", "echo", "{}").response.json, "\"event loop has ended\"");
}

TEST(Headless, SetupFailureIsReportedAsPanicAndEndsWith101) {
  platform::Builder builder;
  builder.on_setup([](platform::App &) -> platform::Status { return platform::failure("boom"); });
  std::string panicked;
  // Installing a hook hands back the one that was there. The new hook writes to a local variable
  // of this test, so it must not stay installed after the test.
  auto previous =
      platform::take_panic_hook_and_install([&](const platform::PanicInfo &info) { panicked = info.message; });
  auto app = HeadlessApp::create(std::move(builder), test_context(), {});
  auto started = app->start(nullptr);
  // Put back before the first assertion, because a failing ASSERT leaves the function and would
  // skip it.
  platform::take_panic_hook_and_install(previous);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to setup app: boom");
  EXPECT_EQ(panicked, "Failed to setup app: boom");
  // A failed set-up still leaves an exit status to wait for, so this call returns instead of
  // blocking.
  EXPECT_EQ(app->wait_for_exit(), 101);
}

TEST(Headless, ExitRequestsCanBePreventedAndCarryTheirCode) {
  auto app = HeadlessApp::create(echo_builder(), test_context(), {});
  std::vector<std::string> seen;
  // Holds back one exit: the first request sees 1 and is prevented, the second sees 0 and goes
  // through.
  int prevent = 1;
  ASSERT_TRUE(app->start([&](platform::App &, platform::RunEvent &event) {
    using Kind = platform::RunEvent::Kind;
    switch (event.kind) {
      case Kind::Ready:
        seen.push_back("ready");
        break;
      case Kind::ExitRequested:
        seen.push_back(event.exit_code ? "exit-requested " + std::to_string(*event.exit_code) : "exit-requested");
        if (prevent-- > 0) event.prevent_exit();
        break;
      case Kind::Exit:
        seen.push_back("exit");
        break;
      case Kind::Opened:
        seen.push_back("opened " + event.urls.at(0));
        break;
      case Kind::Reopen:
        seen.push_back("reopen");
        break;
    }
  }));
  app->deliver_open_urls({"file:///tmp/a.epub"});
  app->deliver_reopen();
  app->deliver_exit_request(std::nullopt);
  // The first request was prevented, so the application is still running and has no status.
  EXPECT_FALSE(app->exit_status());
  app->deliver_exit_request(7);
  EXPECT_EQ(app->wait_for_exit(), 7);
  // The request without a code and the one with 7 stay distinct for the handler, and Exit comes
  // once, after the request that was let through.
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "opened file:///tmp/a.epub", "reopen", "exit-requested",
                                            "exit-requested 7", "exit"}));
}

TEST(Headless, RecordsShellCallsAndDeliversDesktopInput) {
  auto builder = echo_builder();
  std::vector<std::string> seen;
  builder.on_window_event([&](platform::Window &window, const platform::WindowEvent &event) {
    // The application must outlive none of these captures: the handlers write to seen, which is
    // declared before app and so destroyed after it.
    if (event.kind == platform::WindowEvent::Kind::DragDrop)
      seen.push_back(window.label() + " drop " + event.paths.at(0).string());
    if (event.kind == platform::WindowEvent::Kind::Resized) seen.push_back(window.label() + " resized");
  });
  builder.on_menu_event([&](platform::App &app, const std::string &id) {
    seen.push_back("menu " + id + " " + (*app.menu_item_checked(id) ? "on" : "off"));
  });
  builder.with_single_instance([&](platform::App &, std::vector<std::string> args, std::string cwd) {
    // The arguments include the program name at index 0, so the file is at index 1.
    seen.push_back("second " + args.at(1) + " in " + cwd);
  });
  auto app = HeadlessApp::create(std::move(builder), test_context(), {});
  ASSERT_TRUE(app->start(nullptr));
  app->on_deep_link([&](platform::App &, std::vector<std::string> urls) { seen.push_back("link " + urls.at(0)); });
  app->on_media_command([&](platform::MediaCommand) { return platform::MediaCommandResult::NoSuchContent; });
  std::vector<platform::headless::EmittedEvent> heard;
  app->on_event([&](const platform::headless::EmittedEvent &event) { heard.push_back(event); });

  ASSERT_TRUE(
      app->set_menu({{platform::MenuItem::submenu("Network", {platform::MenuItem::check("proxy", "Proxy", false)})}}));
  // An unknown item id is reported as a failure and not ignored.
  EXPECT_FALSE(app->set_menu_item_checked("missing", true));
  // The item was created unchecked and the handler reports "on", so a click flips the mark before
  // the handler is called.
  app->click_menu("proxy");
  app->deliver_second_launch({"quorvel", "b.pdf"}, "/home");
  app->deliver_deep_links({"quorvel://auth/callback?code=1"});
  app->deliver_window_event("main", {platform::WindowEvent::Kind::Resized, {900, 700}, {}, false, 1.0, {}});
  app->deliver_window_event("main", {platform::WindowEvent::Kind::DragDrop, {}, {}, false, 1.0, {"/tmp/c.txt"}});
  EXPECT_EQ(app->press_media_key(platform::MediaCommand::Toggle), platform::MediaCommandResult::NoSuchContent);
  // The window takes over the size from the delivered Resized event, as a real window would report
  // it after a resize.
  EXPECT_EQ(*app->window("main")->inner_size(), (platform::PhysicalSize{900, 700}));

  auto window = app->window("main");
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(window->eval("window.x()"));
  ASSERT_TRUE(app->emit("quorvel://external-files", "null"));
  ASSERT_TRUE(app->set_status_text(platform::StatusText{"line", std::pair<std::size_t, std::size_t>{1, 2}}));
  ASSERT_TRUE(app->set_playback_state(platform::PlaybackState::Playing));
  // From here on opening a URL fails with this text, and the failed attempt is not listed among
  // the opened URLs.
  app->set_open_failure("no browser");
  EXPECT_EQ(app->open_url("https://localhost/x").error(), "no browser");

  EXPECT_EQ(seen,
            (std::vector<std::string>{"menu proxy on", "second b.pdf in /home", "link quorvel://auth/callback?code=1",
                                      "main resized", "main drop /tmp/c.txt"}));
  auto recorded = app->recording();
  // Scripts are kept in a list of their own, so the eval call does not appear among the window
  // calls.
  EXPECT_EQ(recorded.window_calls, (std::vector<std::string>{"main show", "main set_focus"}));
  EXPECT_EQ(recorded.evaluations, (std::vector<platform::headless::Evaluation>{{"main", "window.x()"}}));
  EXPECT_EQ(heard, (std::vector<platform::headless::EmittedEvent>{{"quorvel://external-files", "null"}}));
  // The listener and the recording must agree: an emitted event goes to both.
  EXPECT_EQ(recorded.events, heard);
  EXPECT_EQ(recorded.status_texts.size(), 1u);
  EXPECT_EQ(recorded.playback_states, std::vector<platform::PlaybackState>{platform::PlaybackState::Playing});
  EXPECT_TRUE(recorded.opened.empty());

  auto fetched = app->fetch({"GET", "quorvel-cover://localhost/abc", {{"Range", "bytes=0-1"}}, {}, "main"});
  EXPECT_EQ(fetched.status, 206);
  EXPECT_EQ(fetched.headers.at(0).value, "bytes=0-1");
  // A scheme that nobody registered gives a 404 reply, not an error of the call.
  EXPECT_EQ(app->fetch({"GET", "other://x", {}, {}, "main"}).status, 404);
  app->request_exit(0);
  EXPECT_EQ(app->wait_for_exit(), 0);
}

// The controls of the page's own chrome: every request is recorded, the window keeps the state
// a real one would show, and closing it takes the close button's road: CloseRequested, then an
// exit request without a code, which the run-event handler may hold.
TEST(Headless, ChromeRequestsAreRecordedAndClosingAsksToQuit) {
  auto builder = echo_builder();
  std::vector<std::string> seen;
  builder.on_window_event([&](platform::Window &window, const platform::WindowEvent &event) {
    if (event.kind == platform::WindowEvent::Kind::CloseRequested) seen.push_back(window.label() + " close-requested");
  });
  auto app = HeadlessApp::create(std::move(builder), test_context(), {});
  // Lets the first close be held and the second one through, by the same countdown as in the exit
  // test above.
  int prevent = 1;
  ASSERT_TRUE(app->start([&](platform::App &, platform::RunEvent &event) {
    if (event.kind != platform::RunEvent::Kind::ExitRequested) return;
    seen.push_back(event.exit_code ? "exit-requested " + std::to_string(*event.exit_code) : "exit-requested");
    if (prevent-- > 0) event.prevent_exit();
  }));
  auto window = app->window("main");
  ASSERT_TRUE(window->minimize());
  EXPECT_TRUE(*window->is_minimized());
  ASSERT_TRUE(window->toggle_maximize());
  EXPECT_TRUE(*window->is_maximized());
  // The second toggle brings the window back, so the state is flipped and not merely set.
  ASSERT_TRUE(window->toggle_maximize());
  EXPECT_FALSE(*window->is_maximized());
  ASSERT_TRUE(window->start_dragging());
  ASSERT_TRUE(window->set_theme(platform::Theme::Dark));
  ASSERT_TRUE(window->set_theme(platform::Theme::Light));
  ASSERT_TRUE(window->set_theme(std::nullopt));
  ASSERT_TRUE(window->set_zoom(1.25));
  // Zero, negative and NaN factors are refused, and the list of calls below shows that they are
  // not recorded either.
  EXPECT_FALSE(window->set_zoom(0));
  EXPECT_FALSE(window->set_zoom(-1));
  EXPECT_FALSE(window->set_zoom(std::nan("")));

  ASSERT_TRUE(window->close());
  ASSERT_TRUE(app->settle());
  // Closing reaches the window's handler first and the run-event handler second, and the exit
  // request has no code because no caller gave one.
  EXPECT_EQ(seen, (std::vector<std::string>{"main close-requested", "exit-requested"}));
  EXPECT_FALSE(app->exit_status()) << "the run-event handler holds the exit";
  EXPECT_EQ(app->recording().window_calls,
            (std::vector<std::string>{"main minimize", "main toggle_maximize", "main toggle_maximize",
                                      "main start_dragging", "main set_theme dark", "main set_theme light",
                                      "main set_theme none", "main set_zoom 1.25", "main close"}));
  // The held window is still usable, so it can be closed again. This time the exit is not
  // prevented, and a request without a code ends with status 0.
  ASSERT_TRUE(window->close());
  EXPECT_EQ(app->wait_for_exit(), 0);
}

// Links reach the listener from the launch's arguments, from later launches and from the
// system; those that come before a listener is registered wait for it.
TEST(Headless, DeepLinksFromLaunchesAreKeptUntilTheListenerComes) {
  auto context = test_context();
  context.config.deep_link_schemes = {"quorvel"};
  platform::headless::Options options;
  // Only the third argument is a link. The scheme is compared without regard to case and the link
  // keeps its spelling; quorvelx shares only the beginning of the name and does not count.
  options.arguments = {"quorvel", "--flag", "QUORVEL://auth/callback?a=1", "book.epub", "quorvelx://no"};
  auto app = HeadlessApp::create(echo_builder(), std::move(context), options);
  ASSERT_TRUE(app->start(nullptr));
  EXPECT_EQ(app->launch_links().value(), std::vector<std::string>{"QUORVEL://auth/callback?a=1"});

  // No listener exists yet, so the links from this launch and from the next call are kept. The
  // file URL is not a link of the configured scheme and is dropped.
  app->deliver_second_launch({"quorvel", "quorvel://one", "file:///b.epub"}, "/");
  app->deliver_deep_links({"quorvel://two"});
  std::vector<std::vector<std::string>> batches;
  // Registered on the main thread, so settle is needed before the batch of waiting links can be
  // expected.
  ASSERT_TRUE(app->run_on_main_thread([&] {
    app->on_deep_link([&](platform::App &, std::vector<std::string> links) { batches.push_back(std::move(links)); });
  }));
  ASSERT_TRUE(app->settle());
  // A link needs only the scheme and its colon, not the two slashes.
  app->deliver_second_launch({"quorvel", "quorvel:three"}, "/");
  app->deliver_second_launch({"quorvel", "plain-argument"}, "/");
  // The links that waited arrive together as one batch in order of arrival, a later launch makes
  // its own batch, and a launch without links makes none. No settle comes before this check, so it
  // counts on the deliver calls running the listener before they return.
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"quorvel://one", "quorvel://two"}, {"quorvel:three"}}));
  app->request_exit(0);
  EXPECT_EQ(app->wait_for_exit(), 0);
}

// A service of the run time's context that notes when the context lets it go.
struct ContextSentinel final : asio::execution_context::service {
  using key_type = ContextSentinel;
  // The context finds a service by the address of this static id, so there must be one object for
  // the type; inline gives that.
  static inline asio::execution_context::id id;
  explicit ContextSentinel(asio::execution_context &context) : service(context) {}
  ~ContextSentinel() override {
    // The flag is null until the test sets it, since the service is created by the context without
    // it.
    if (gone) *gone = true;
  }
  // The base class leaves this pure virtual, so it must be defined, though there is no pending
  // work to drop.
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> gone;
};

// Managed state may own sockets and timers of the run time's context, so it goes first.
TEST(Headless, ManagedStateIsDroppedWhileTheRunTimesContextStillExists) {
  struct Holder {
    std::shared_ptr<std::atomic<bool>> context_gone;
    std::shared_ptr<std::atomic<bool>> seen_gone;
    // Runs when the application lets its state go, and notes whether the context had already been
    // destroyed at that moment.
    ~Holder() { *seen_gone = context_gone->load(); }
  };
  auto context_gone = std::make_shared<std::atomic<bool>>(false);
  // Starts as true so that the final check also fails if the holder's destructor never ran.
  auto seen_gone = std::make_shared<std::atomic<bool>>(true);
  {
    // The inner block destroys the application before the flags are read; the flags are shared and
    // outlive it.
    auto app = HeadlessApp::create(echo_builder(), test_context(), {});
    ASSERT_TRUE(app->start(nullptr));
    // The first use creates the service inside the context, which owns it and destroys it at its
    // own end.
    asio::use_service<ContextSentinel>(app->runtime().io()).gone = context_gone;
    // The temporary shared_ptr is handed over, so the test keeps no reference that would delay the
    // holder's destruction.
    app->state().manage(std::make_shared<Holder>(context_gone, seen_gone));
    app->request_exit(0);
    EXPECT_EQ(app->wait_for_exit(), 0);
  }
  // Shows that the sentinel did report the context's end; without this, a flag that was never set
  // would make the next check pass for nothing.
  EXPECT_TRUE(context_gone->load());
  EXPECT_FALSE(seen_gone->load());
}

}  // namespace
