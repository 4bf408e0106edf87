/*
 * Exercises the worker threads, timers and blocking pool of platform::Runtime, and the answer-once
 * rule of platform::Reply. The tests learn what happened on other threads through promises,
 * futures and atomics. Latch holds blocking work in place, so the number of running works can be
 * counted while it stands still, and is then opened to let the pool drain. Shutdown is tested with
 * work still waiting, because dropped work must be destroyed without being run.
 */
#include "platform/runtime.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reply.h"

namespace {

TEST(Runtime, SpawnsOnWorkersAndBlockingPoolReturnsResult) {
  platform::Runtime runtime(2, 2);
  std::promise<std::thread::id> worker;
  // The promise is captured by reference; waiting for its value on the next line keeps it alive
  // until the worker has set it. A differing thread id shows that spawn did not run the task
  // inline.
  runtime.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());

  auto value = runtime.spawn_blocking([] { return 42; });
  EXPECT_EQ(value.get(), 42);

  std::promise<void> fired;
  runtime.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
  fired.get_future().get();
}

TEST(Runtime, ShutdownDropsQueuedWorkAndIsIdempotent) {
  auto runtime = std::make_unique<platform::Runtime>(1, 1);
  std::atomic<int> ran{0};
  // An hour is long enough that the timer is still pending at shutdown, so any increment would
  // mean shutdown ran the callback instead of dropping it.
  runtime->after(std::chrono::hours(1), [&] { ++ran; });
  runtime->shutdown();
  runtime->shutdown();
  // The destructor meets a runtime that was already shut down twice.
  runtime.reset();
  EXPECT_EQ(ran.load(), 0);
}

// A latch the test opens; waits are bounded so that a fault fails instead of hanging.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  void wait() {
    std::unique_lock lock(mutex);
    // Counts entries and is never decremented, so after the release it still includes works that
    // have left.
    ++inside;
    // Held works and the test wait on the same condition variable, so notify_one could wake
    // another held work instead of wait_inside.
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
  }
  bool wait_inside(int count) {
    std::unique_lock lock(mutex);
    // Shorter than the 30 seconds in wait, so this gives up before held works start to leave by
    // themselves.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Polls about 5 seconds in all (1000 checks, 5 ms apart), then checks once more after the last
// sleep.
bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(Runtime, BlockingPoolGrowsWhileEveryThreadIsBusyAndShrinksBackWhenIdle) {
  platform::Runtime runtime(1, 2, std::chrono::milliseconds(50));
  struct Row {
    const char *name;
    int held;          // blocking works that wait for the latch
    int running_then;  // of them running at once (the rest queued)
  };
  // With a limit of L, the last row submits L + 4 works: L run and 4 stay queued until the latch
  // opens.
  const Row rows[] = {
      {"fewer than kept", 1, 1},
      {"more than kept: a thread each", 6, 6},
      {"more than the limit: the rest waits", static_cast<int>(platform::Runtime::kBlockingThreadLimit) + 4,
       static_cast<int>(platform::Runtime::kBlockingThreadLimit)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Latch latch;
    std::atomic<int> done{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < row.held; ++i) {
      // i is captured by value because the loop changes it; returning it shows that each future
      // belongs to its own work.
      results.push_back(runtime.spawn_blocking([&latch, &done, i] {
        latch.wait();
        ++done;
        return i;
      }));
    }
    // This is satisfied by too many entries as well, so the exact counts are checked after the
    // pause below.
    ASSERT_TRUE(latch.wait_inside(row.running_then));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a work too many would start now
    EXPECT_EQ(runtime.busy_blocking_threads(), static_cast<std::size_t>(row.running_then));
    {
      std::lock_guard lock(latch.mutex);
      EXPECT_EQ(latch.inside, row.running_then);
    }
    // The workers are not involved: a task still runs at once.
    std::promise<void> worker_ran;
    runtime.spawn([&] { worker_ran.set_value(); });
    EXPECT_EQ(worker_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Must come before the futures are read, or get() would wait on held work. Works that were
    // queued find the latch open and pass straight through.
    latch.release();
    for (int i = 0; i < row.held; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
    EXPECT_EQ(done.load(), row.held);
    // Beyond the two kept, idle threads end after the keep-alive.
    EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() <= 2; })) << runtime.blocking_threads();
  }
}

TEST(Runtime, DetachedBlockingWorkThatThrowsLeavesThePoolWorkingAndShutdownDropsWhatWaits) {
  auto runtime = std::make_unique<platform::Runtime>(1, 1);
  runtime->spawn_blocking_detached([] { throw std::runtime_error("lost"); });
  // A detached work has no future to carry its exception; the 7 shows that the pool still runs
  // work after it.
  EXPECT_EQ(runtime->spawn_blocking([] { return 7; }).get(), 7);

  // Queued behind works held by a latch (the pool at its limit), a task is dropped by the
  // shutdown: destroyed without running. The latch opens from another thread meanwhile.
  Latch latch;
  for (std::size_t i = 0; i < platform::Runtime::kBlockingThreadLimit; ++i)
    runtime->spawn_blocking_detached([&] { latch.wait(); });
  ASSERT_TRUE(latch.wait_inside(static_cast<int>(platform::Runtime::kBlockingThreadLimit)));
  std::atomic<bool> ran{false};
  auto destroyed = std::make_shared<std::promise<void>>();
  // A shared_ptr built with a deleter calls it even for a null pointer, so the promise is set when
  // the last copy goes.
  auto marker = std::shared_ptr<void>(nullptr, [destroyed](void *) { destroyed->set_value(); });
  runtime->spawn_blocking_detached([&ran, marker] { ran = true; });
  // Leaves the queued lambda as the last owner, so destroying it is what sets the promise.
  marker.reset();
  // The test thread is busy in shutdown, so another thread must open the latch. The delay lets
  // shutdown begin first; otherwise a freed pool thread could pick up the queued task.
  std::jthread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    latch.release();
  });
  auto dropped = destroyed->get_future();
  runtime->shutdown();
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(ran.load());
  // After shutdown a future is still returned, but it carries no value and get() throws.
  auto late = runtime->spawn_blocking([] { return 1; });
  EXPECT_THROW(late.get(), std::future_error);
}

TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<platform::Response> seen;
  {
    platform::Reply reply([&](platform::Response r) { seen.push_back(std::move(r)); });
    // Copies share one answer: once the copy has resolved, the original refuses both a result and
    // an error.
    platform::Reply copy = reply;
    EXPECT_TRUE(copy.resolve_json("1"));
    EXPECT_FALSE(reply.resolve_json("2"));
    EXPECT_FALSE(reply.reject_text("late"));
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json, "1");

  seen.clear();
  {
    // Leaving the scope destroys the only Reply unanswered, which delivers the error checked
    // below.
    platform::Reply reply([&](platform::Response r) { seen.push_back(std::move(r)); });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, platform::Response::Kind::Error);
  EXPECT_EQ(seen[0].json, "\"command ended without an answer\"");
}

TEST(Reply, PlainTextErrorsAreJsonStrings) {
  platform::Response seen;
  platform::Reply reply([&](platform::Response r) { seen = std::move(r); });
  reply.reject_text("say \"no\"");
  // The quotes inside the message must come out escaped, and the whole text wrapped in quotes of
  // its own.
  EXPECT_EQ(seen.json, R"("say \"no\"")");
}

}  // namespace
