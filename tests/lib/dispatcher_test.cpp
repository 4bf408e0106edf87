/*
 * Drives the command table through a running headless application. A test registers its commands
 * in a Harness, starts the application, then invokes commands by name as a window would and
 * compares the kind and the exact JSON text of the answer. Handlers pass what they saw, such as
 * the thread they ran on, back to the test through promises, atomics or shared state, because
 * asynchronous ones run away from the test's thread. Together the tests pin down who may call,
 * where handlers run, how often a call is answered, and the text that results and errors become.
 */
#include "lib/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless.h"

namespace {

using platform::Response;
using platform::headless::HeadlessApp;

// A headless application whose command handler is `table`, with a window "main" and a window
// "other".
struct Harness {
  // Declared before `app`, so it is destroyed after the Harness has let go of the application
  // whose handler reads it.
  lib::CommandTable table;
  std::shared_ptr<HeadlessApp> app;

  void start() {
    platform::Builder builder;
    builder.on_setup([](platform::App &app) -> platform::Status {
      for (const char *label : {"main", "other"}) {
        platform::WindowSpec spec;
        spec.window.label = label;
        if (auto made = app.create_window(std::move(spec)); !made) return platform::failure(made.error());
      }
      return {};
    });
    // Captures `this` and reads `app` when a command arrives, which is why it can be installed
    // before the next line assigns `app`. The Harness must therefore stay at its address once
    // started.
    builder.invoke_handler([this](platform::Invoke &invoke) { return table.handle(*app, invoke); });
    app = HeadlessApp::create(std::move(builder), {}, {});
    // A failure here returns from start() alone; the test body that called it goes on.
    ASSERT_TRUE(app->start(nullptr));
  }
  // `app` is null when the test never got as far as start(). Otherwise the exit is requested
  // first, so that the wait has something to wait for.
  ~Harness() {
    if (app) {
      app->request_exit(0);
      app->wait_for_exit();
    }
  }
};

// The window is checked before the name: from "other", a known and an unknown command get the same
// refusal, and the handler's count stays 0. From "main", "Known" is not found because names are
// case-sensitive, while "known" runs once.
TEST(Dispatcher, OnlyTheMainWindowMayCallAndUnknownNamesAreLeftToTheShell) {
  Harness h;
  std::atomic<int> ran{0};
  h.table.add("known", lib::Mode::Sync, [&](lib::Call &call) {
    ++ran;
    call.reply_null();
  });
  h.start();

  for (const char *name : {"known", "unknown"}) {
    auto answer = h.app->invoke("other", name, "{}");
    EXPECT_EQ(answer.response.kind, Response::Kind::Error);
    EXPECT_EQ(answer.response.json, "\"App commands are only available to the main window\"");
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(h.app->invoke("main", "Known", "{}").response.json, "\"Command Known not found\"");
  EXPECT_EQ(h.app->invoke("main", "known", "{}").response.json, "null");
  EXPECT_EQ(ran.load(), 1);
}

TEST(Dispatcher, SyncRunsOnTheCallingThreadAsyncOnTheRunTime) {
  Harness h;
  std::promise<bool> sync_on_main;
  std::promise<bool> async_on_main;
  h.table.add("sync", lib::Mode::Sync, [&](lib::Call &call) {
    // The promise carries the answer out of the handler, so the expectation itself runs in the
    // test body.
    sync_on_main.set_value(call.app().is_main_thread());
    call.reply_null();
  });
  // Parses inside its task: the argument error is answered from there, after the call returned.
  std::atomic<bool> handler_returned{false};
  h.table.add("async", lib::Mode::Async, [&](lib::Call &call) {
    async_on_main.set_value(call.app().is_main_thread());
    auto count = call.args().u32("count");
    // A bad argument does not leave the handler by itself: u32() still returns a value. This check
    // must come before `count` is used; it reports that the error has already been sent as the
    // answer. Here -1 is outside the unsigned range.
    if (call.answered_argument_error()) return;
    call.reply_json(std::to_string(count));
  });
  h.start();

  EXPECT_EQ(h.app->invoke("main", "sync", "{}").response.json, "null");
  EXPECT_TRUE(sync_on_main.get_future().get());
  auto answer = h.app->invoke("main", "async", R"({"count":-1})");
  EXPECT_FALSE(async_on_main.get_future().get());
  EXPECT_EQ(answer.response.json,
            "\"invalid args `count` for command `async`: invalid value: integer `-1`, expected u32\"");
}

// Covers a handler that answers twice, one that returns without answering, and one that throws. In
// the last two cases the caller still gets an error text, so it is not left waiting.
TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  Harness h;
  std::promise<bool> second_answer_taken;
  h.table.add("twice", lib::Mode::Sync, [&](lib::Call &call) {
    call.reply_json("1");
    // The second reply is refused and returns false; the caller keeps "1".
    second_answer_taken.set_value(call.reply_json("2"));
  });
  h.table.add("silent", lib::Mode::Async, [](lib::Call &) {});
  h.table.add("throws", lib::Mode::Sync, [](lib::Call &) { throw std::runtime_error("disk on fire"); });
  h.start();

  std::atomic<int> answers{0};
  std::promise<Response> first;
  h.app->invoke_async("main", "twice", "{}", [&](Response r) {
    // Setting a promise twice throws, so a second answer would merely raise the count, which is
    // checked below.
    if (answers++ == 0) first.set_value(std::move(r));
  });
  EXPECT_EQ(first.get_future().get().json, "1");
  EXPECT_FALSE(second_answer_taken.get_future().get());
  // Settling comes before the count is read, so that a second answer still on its way would be
  // noticed.
  ASSERT_TRUE(h.app->settle());
  EXPECT_EQ(answers.load(), 1);

  EXPECT_EQ(h.app->invoke("main", "silent", "{}").response.json, "\"command ended without an answer\"");
  EXPECT_EQ(h.app->invoke("main", "throws", "{}").response.json, "\"command throws failed: disk on fire\"");
}

TEST(Dispatcher, AsyncWorkOnTheBlockingPoolHoldsNoWorkerAndAnswersFromItsEnd) {
  Harness h;
  struct Door {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  // Shared ownership keeps the door alive for works still waiting on it if a failed assertion ends
  // the test early.
  auto door = std::make_shared<Door>();
  const auto lost = NativeError::make("TASK_LOST", "The task stopped.");
  h.table.add("held", lib::Mode::Async, [door, lost](lib::Call &call) {
    lib::reply_blocking(
        call,
        [door]() -> Result<int> {
          std::unique_lock lock(door->mutex);
          // The predicate covers spurious wake-ups and a door opened before the wait began. The 30
          // second limit lets the work end even if the door stays shut.
          door->changed.wait_for(lock, std::chrono::seconds(30), [&] { return door->open; });
          return 1;
        },
        lost);
  });
  h.table.add("quick", lib::Mode::Async, [](lib::Call &call) { call.reply_json("2"); });
  h.table.add("throws", lib::Mode::Async, [lost](lib::Call &call) {
    // The exception's own text does not reach the page: the caller gets the `lost` error. Compare
    // the handler that throws directly, whose answer includes "disk on fire".
    lib::reply_blocking(
        call, []() -> Result<int> { throw std::runtime_error("disk on fire"); }, lost);
  });
  h.table.add("bytes", lib::Mode::Async, [lost](lib::Call &call) {
    // The extra callback writes the answer itself, here as raw bytes instead of JSON.
    lib::reply_blocking(
        call,
        []() -> Result<std::vector<std::uint8_t>> {
          return std::vector<std::uint8_t>{1, 2};
        },
        lost, [](lib::Call &answering, Result<std::vector<std::uint8_t>> &bytes) { answering.reply_bytes(*bytes); });
  });
  h.start();

  // More held works than the headless run time has workers and kept blocking threads.
  constexpr int kHeld = 8;
  // Atomics cannot be moved, so the vector gets its full size at once. Both vectors are shared
  // with the callbacks, which may outlive this function.
  auto answers = std::make_shared<std::vector<std::atomic<int>>>(kHeld);
  auto texts = std::make_shared<std::vector<std::string>>(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    h.app->invoke_async("main", "held", "{}", [answers, texts, i](Response r) {
      (*texts)[static_cast<std::size_t>(i)] = r.json;
      // The count rises after the text is stored. The test polls the count and then reads the text
      // without a lock, so the opposite order would be a data race.
      ++(*answers)[static_cast<std::size_t>(i)];
    });
  }
  const auto quick = h.app->invoke("main", "quick", "{}");
  EXPECT_TRUE(quick.answered) << "a worker was held by a waiting command";
  EXPECT_EQ(quick.response.json, "2");
  EXPECT_EQ(h.app->invoke("main", "throws", "{}").response.json,
            R"({"code":"TASK_LOST","message":"The task stopped.","retryable":false})");
  const auto bytes = h.app->invoke("main", "bytes", "{}").response;
  EXPECT_EQ(bytes.kind, Response::Kind::Bytes);
  EXPECT_EQ(bytes.bytes, (std::vector<std::uint8_t>{1, 2}));
  // Shows that the held commands were still waiting while the others were answered; without this
  // the quick answer would prove nothing.
  for (const auto &count : *answers) EXPECT_EQ(count.load(), 0);
  {
    // Changing the flag under the mutex means a waiter cannot test it, miss the notification and
    // then sleep.
    std::lock_guard lock(door->mutex);
    door->open = true;
  }
  door->changed.notify_all();
  // Polls for about 10 seconds at most (1000 rounds of 10 ms).
  for (int i = 0; i < 1000 && std::any_of(answers->begin(), answers->end(), [](auto &c) { return c.load() == 0; }); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(h.app->settle());
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_EQ((*answers)[static_cast<std::size_t>(i)].load(), 1);
    EXPECT_EQ((*texts)[static_cast<std::size_t>(i)], "1");
  }
}

// A NativeError becomes an object with code, message and retryable, while a platform failure
// becomes a plain JSON string. Success without a value and an empty optional both become null, so
// the page cannot tell them apart.
TEST(Dispatcher, ResultsAndErrorsTakeTheirWireForms) {
  Harness h;
  h.table.add("native_error", lib::Mode::Sync, [](lib::Call &call) {
    call.reply(Result<int>(std::unexpected(NativeError::make("BOOK_NOT_FOUND", "No such book."))));
  });
  h.table.add("plain_error", lib::Mode::Sync,
              [](lib::Call &call) { call.reply(platform::Expected<void>(platform::failure("no window"))); });
  h.table.add("nothing", lib::Mode::Sync, [](lib::Call &call) { call.reply(VoidResult()); });
  h.table.add("absent", lib::Mode::Sync,
              [](lib::Call &call) { call.reply(Result<std::optional<std::string>>(std::nullopt)); });
  // No "Counter" is registered, so the lookup ends the command with an error text naming the state
  // and the command; the handler sends no reply of its own.
  h.table.add("state", lib::Mode::Sync, [](lib::Call &call) { call.state<int>("Counter"); });
  h.start();

  EXPECT_EQ(h.app->invoke("main", "native_error", "{}").response.json,
            R"({"code":"BOOK_NOT_FOUND","message":"No such book.","retryable":false})");
  EXPECT_EQ(h.app->invoke("main", "plain_error", "{}").response.json, "\"no window\"");
  EXPECT_EQ(h.app->invoke("main", "nothing", "{}").response.json, "null");
  EXPECT_EQ(h.app->invoke("main", "absent", "{}").response.json, "null");
  EXPECT_EQ(h.app->invoke("main", "state", "{}").response.json,
            "\"state Counter is not registered for command state\"");
}

}  // namespace
