#include "platform/runtime.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/reply.h"

namespace {

TEST(Runtime, SpawnsOnWorkersAndBlockingPoolReturnsResult) {
  platform::Runtime runtime(2, 2);
  std::promise<std::thread::id> worker;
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
  runtime->after(std::chrono::hours(1), [&] { ++ran; });
  runtime->shutdown();
  runtime->shutdown();
  runtime.reset();
  EXPECT_EQ(ran.load(), 0);
}

TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<platform::Response> seen;
  {
    platform::Reply reply([&](platform::Response r) { seen.push_back(std::move(r)); });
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
  EXPECT_EQ(seen.json, R"("say \"no\"")");
}

}  // namespace
