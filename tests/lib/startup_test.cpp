/*
 * Checks how the application starts and how it exits, by running it in a test shell and reading
 * what it leaves behind. The start tests swap single parts of lib::LaunchOptions, such as the
 * context or the state, then compare log events, created windows and managed state. The exit tests
 * deliver exit requests, wait for the status and read the session flag from the catalog file, with
 * HeldUpdate in place of an installer. A LogTail shows records from its creation on, so where it
 * is declared relative to the Shell decides whether the start is in view.
 */
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "platform/panic.h"
#include "shell_harness.h"

namespace {

using shell_test::LogTail;
using shell_test::Shell;

TEST(Start, RegistersWithTheShellInOrder) {
  auto builder = lib::make_builder({}, std::make_shared<const lib::CommandTable>());
  // Order and number both count here, so a new registration has to be entered at its exact place.
  EXPECT_EQ(builder.registrations,
            (std::vector<std::string>{"scheme:quorvel-cover", "setup", "window-event", "menu-event", "single-instance",
                                      "deep-link", "dialog", "opener", "updater", "commands"}));
}

TEST(Start, BuildsTheContextOnAnEightMebibyteThread) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto caller = pthread_self();
  // The callback runs on the thread under test and measures its own stack there. It fills the
  // locals by reference, and they are read only after the call has returned.
  auto context = lib::build_context_on_large_stack([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(caller, pthread_self());
    return lib::application_context();
  });
  ASSERT_TRUE(context);
  // 8 * 1024 * 1024 = 8'388'608 bytes; a larger stack passes too.
  EXPECT_GE(stack, 8'388'608u);
  EXPECT_TRUE(other_thread);
  const auto &main = context->config.windows.at(0);
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 760);

  // An exception that escaped a thread's entry function would terminate the process, so the throw
  // has to come back as an empty result.
  EXPECT_FALSE(lib::build_context_on_large_stack([]() -> platform::Context { throw std::runtime_error("bad"); }));
  lib::LaunchOptions launch;
  launch.make_context = []() -> platform::Context { throw std::runtime_error("bad"); };
  launch.factory = [](platform::Builder, platform::Context) -> platform::Expected<std::shared_ptr<platform::App>> {
    // ADD_FAILURE only records the failure and goes on, so the lambda still has to return a value.
    ADD_FAILURE() << "built despite a failed context";
    return platform::failure("unreachable");
  };
  EXPECT_EQ(lib::run(std::move(launch)), 101);
}

// The steps of a start, also from what an earlier run (or another program) left in the store.
TEST(Start, SetupRecordsItsStepsInOrderAndBuildsTheHiddenMainWindow) {
  struct Case {
    const char *name;
    // nullopt leaves the setting unwritten, which differs from saving a JSON null.
    std::optional<nlohmann::json> saved_proxy_preference;
    int warnings;  // "network.settings.invalid" records
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, 0},
      // Read by network.initialize and again by menu.install: one warning, and both complete.
      {"a saved text instead of a boolean", nlohmann::json("yes"), 1},
  };
  // Bound by reference because the address of c is compared with that of the first row below; a
  // copy would never match.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so that its warning count does not depend on the rows before it.
    network::reset_invalid_preference_warning_for_tests();
    LogTail tail;
    lib::LaunchOptions launch;
    // Declared before the shell and so destroyed after it, which keeps the object alive for as
    // long as the app state could refer to it.
    auto cell = std::make_shared<network::ProxyBypass>();
    launch.make_state = [&c, cell](std::filesystem::path dir, asio::any_io_executor executor) {
      if (c.saved_proxy_preference) {
        // Scoped to this block: the earlier store is closed again before make_with opens the same
        // directory.
        storage::StorageManager earlier(dir);
        EXPECT_TRUE(earlier.save_app_setting(network::kIgnoreSystemProxyKey, *c.saved_proxy_preference));
      }
      lib::AuthServices services;
      services.secrets = std::make_shared<credentials::MemorySecretStore>();
      return lib::AppState::make_with(std::move(dir), std::move(executor), *cell, std::move(services));
    };
    Shell shell(std::move(launch));
    ASSERT_TRUE(shell.started) << shell.started.error();
    auto events = tail.events();
    std::vector<std::string> steps;
    for (const auto &event : events) {
      // Other events are left out, so a warning logged between two steps does not disturb the
      // comparison of their order.
      if (event.starts_with("app.startup.") || event.starts_with("app.session.")) steps.push_back(event);
    }
    // Steps nest: network.initialize and region.initialize both run inside app_state.initialize,
    // which therefore completes only after them.
    std::vector<std::string> expected{
        "app.startup.step_started app_state.initialize", "app.startup.step_started network.initialize",
        "app.startup.step_completed network.initialize", "app.startup.step_started region.initialize",
        "app.startup.step_completed region.initialize",  "app.startup.step_completed app_state.initialize",
        "app.startup.step_started window.build",         "app.startup.step_completed window.build",
        "app.startup.step_started menu.install",         "app.startup.step_completed menu.install"};
    // The session log is one per process: only the first start records its beginning.
    if (&c == &cases[0]) expected.insert(expected.begin(), "app.session.started");
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(std::ranges::count(events, std::string("network.settings.invalid")), c.warnings);
    auto recorded = shell.app->recording();
    ASSERT_EQ(recorded.created_windows.size(), 1u);
    EXPECT_FALSE(recorded.created_windows[0].window.visible);
    ASSERT_TRUE(recorded.created_windows[0].on_new_window);
    EXPECT_EQ(recorded.created_windows[0].on_new_window("https://localhost/x"), platform::NewWindowResponse::Deny);
    EXPECT_TRUE(shell.app->state().get<lib::AppState>());
    // The page reads the preference as false and can repair it.
    auto settings = shell.json("get_network_settings");
    EXPECT_EQ(settings["ignoreSystemProxy"], false) << settings.dump();
    // The check is on the reply to the write itself, not on a second read.
    EXPECT_EQ(shell.json("set_network_settings", R"({"ignoreSystemProxy":false})")["ignoreSystemProxy"], false);
  }
}

TEST(Start, AFailingStepStopsTheStartWithItsRecord) {
  LogTail tail;
  lib::LaunchOptions launch;
  // Fails inside the first step, so neither a window nor a managed state may exist afterwards.
  launch.make_state = [](std::filesystem::path, asio::any_io_executor) -> Result<std::shared_ptr<lib::AppState>> {
    return fail("STORAGE_INIT_FAILED", "catalog is unreadable");
  };
  Shell shell(std::move(launch));
  ASSERT_FALSE(shell.started);
  // The text is the fixed prefix plus the failure's message; the code STORAGE_INIT_FAILED does not
  // appear in it.
  EXPECT_EQ(shell.started.error(), "Failed to setup app: catalog is unreadable");
  EXPECT_EQ(shell.app->wait_for_exit(), 101);
  EXPECT_TRUE(shell.app->recording().created_windows.empty());
  EXPECT_FALSE(shell.app->state().get<lib::AppState>());

  nlohmann::json failed;
  std::vector<nlohmann::json> panics;
  for (const auto &record : tail.records()) {
    if (record["event"] == "app.startup.step_failed") failed = record;
    if (record["event"] == "app.panic") panics.push_back(record);
  }
  // A default json is null, so this fails when no step_failed record was found.
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["metadata"]["stage"], "app_state.initialize");
  EXPECT_EQ(failed["metadata"]["error"], "catalog is unreadable");
  // The shell's panic reaches the log with the line it was raised at, and nothing of its text.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_GT(panics[0]["metadata"]["line"].get<int>(), 0);
  // Searches the whole serialized record, so the message would be caught in any field.
  EXPECT_EQ(panics[0].dump().find("catalog"), std::string::npos);
}

// The GTK shell ends a failed start with platform::panic, which runs the panic hooks before it
// aborts: the record carries the line of that call, not the 0 an abort handler would know.
TEST(Start, TheShellsPanicIsRecordedWithItsLine) {
  Shell shell;
  ASSERT_TRUE(shell.started) << shell.started.error();
  // Opened after the start, so that only records from here on are searched.
  LogTail tail;
  // The call must stay on the very next line: even a comment or blank line between the two would
  // make the expected number wrong.
  const int line = __LINE__ + 1;
  platform::report_panic("Failed to setup app: window.build");
  std::vector<nlohmann::json> lines;
  for (const auto &record : tail.records()) {
    if (record["event"] == "app.panic") lines.push_back(record["metadata"]);
  }
  // Whole metadata objects are compared: exactly one panic, with no key besides the line.
  EXPECT_EQ(lines, (std::vector<nlohmann::json>{{{"line", line}}}));
}

TEST(Start, AMissingMainWindowConfigurationStopsTheStartAfterTheState) {
  lib::LaunchOptions launch;
  launch.make_context = [] {
    auto context = lib::application_context();
    // The window is still configured, only under another label, so the lookup of the main window
    // is what fails.
    context.config.windows.at(0).label = "secondary";
    return context;
  };
  Shell shell(std::move(launch));
  ASSERT_FALSE(shell.started);
  EXPECT_EQ(shell.started.error(), "Failed to setup app: main window configuration is missing");
  // Unlike after a failed state step, the state is already managed when the window step stops the
  // start.
  EXPECT_TRUE(shell.app->state().get<lib::AppState>());
}

// ---- Exit ----------------------------------------------------------------------------------

// Read straight from the catalog: a store's own read would run a bootstrap, which marks the
// session running.
bool session_running(const std::filesystem::path &data_dir) {
  sqlite3 *db = nullptr;
  // Stays false unless a row with the text true is found; a missing file, table or row gives the
  // same answer as a stored false.
  bool running = false;
  if (sqlite3_open_v2((data_dir / "catalog.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value_json FROM app_settings WHERE key = 'runtime.sessionRunning'", -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      running = std::string(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))) == "true";
    }
    // Frees the text the column pointer refers to, so the comparison has to come first. After a
    // failed prepare the statement is null, which SQLite accepts here.
    sqlite3_finalize(statement);
  }
  // Reached after a failed open as well, since SQLite usually hands out a handle even then that
  // must be closed.
  sqlite3_close(db);
  return running;
}

TEST(Exit, MarksACleanShutdownAndRecordsTheSessionEnd) {
  LogTail tail;
  Shell shell;
  ASSERT_TRUE(shell.started);
  // The flag has to read true after this command, so that the false after the exit is a real
  // change.
  ASSERT_EQ(shell.call("initialize_storage").kind, platform::Response::Kind::Json);
  EXPECT_TRUE(session_running(shell.data_dir));
  shell.app->deliver_exit_request(std::nullopt);
  EXPECT_EQ(shell.app->wait_for_exit(), 0);
  EXPECT_FALSE(session_running(shell.data_dir));
  auto events = tail.events();
  EXPECT_NE(std::ranges::find(events, "app.session.ended"), events.end());
}

// An update that waits for the test before it "installs".
struct HeldUpdate {
  std::shared_ptr<lib::ExitUpdate> exit = std::make_shared<lib::ExitUpdate>();
  std::atomic<int> installs{0};
  std::promise<void> release;
  // get_future may be called only once on a promise; the shared future lets several installs wait
  // on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> installing;

  explicit HeldUpdate(bool ready = true) {
    exit->is_ready = [ready] { return ready; };
    // Captures this, so a HeldUpdate must outlive the shell that uses it; the tests declare it
    // first.
    exit->install = [this](platform::App &) {
      // Only the first install sees the old value 0. A second set_value on the promise would
      // throw.
      if (installs++ == 0) installing.set_value();
      released.wait();
    };
  }
};

lib::LaunchOptions with_update(HeldUpdate &update) {
  lib::LaunchOptions launch;
  launch.make_exit_update = [&update](std::shared_ptr<lib::AppState>) { return update.exit; };
  return launch;
}

TEST(Exit, AHeldUpdateInstallsOnceWhileFurtherRequestsWait) {
  HeldUpdate update;
  Shell shell(with_update(update));
  ASSERT_TRUE(shell.started);

  shell.app->deliver_exit_request(std::nullopt);
  // Returns once the install has begun, so the next two requests are sure to arrive while it is
  // held.
  update.installing.get_future().wait();
  shell.app->deliver_exit_request(std::nullopt);
  shell.app->deliver_exit_request(std::nullopt);
  EXPECT_FALSE(shell.app->exit_status());
  update.release.set_value();
  EXPECT_EQ(shell.app->wait_for_exit(), 0);
  EXPECT_EQ(update.installs.load(), 1);
  EXPECT_FALSE(session_running(shell.data_dir));
}

TEST(Exit, ARequestWithACodeNeverInstalls) {
  HeldUpdate update;
  // Released in advance, so an unwanted install would show up in the count and not hang the test.
  update.release.set_value();
  Shell shell(with_update(update));
  ASSERT_TRUE(shell.started);
  shell.app->deliver_exit_request(3);
  EXPECT_EQ(shell.app->wait_for_exit(), 3);
  EXPECT_EQ(update.installs.load(), 0);
}

TEST(Exit, AFailedCleanShutdownMarkSkipsTheInstallButStillExits) {
  HeldUpdate update;
  update.release.set_value();
  Shell shell(with_update(update));
  ASSERT_TRUE(shell.started);
  // The store's directory turns into a regular file: its clean-shutdown mark cannot open it.
  std::filesystem::remove_all(shell.data_dir);
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // exit request.
  std::ofstream(shell.data_dir) << "not a directory";
  shell.app->deliver_exit_request(std::nullopt);
  EXPECT_EQ(shell.app->wait_for_exit(), 0);
  EXPECT_EQ(update.installs.load(), 0);
}

}  // namespace
