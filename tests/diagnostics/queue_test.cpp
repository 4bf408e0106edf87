// The in-memory half of the log: serialisation, admission with level-aware eviction, control
// items and their waits. Logs here run with their writer held where the queue is inspected.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "diagnostics/session_log.h"
#include "diagnostics/shared.h"
#include "support/uuid.h"
#include "test_util.h"

namespace diagnostics {
namespace {

using test::TempDir;

// Holds a log's writer before each item until released; releasing lets it run freely.
struct WriterGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

Options held_by(const std::shared_ptr<WriterGate> &gate,
                std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
  Options options;
  options.flush_wait = wait;
  options.snapshot_wait = wait;
  options.before_item = [gate] { gate->wait(); };
  return options;
}

// Hands the held writer one flush to hold on to, so that everything queued afterwards stays
// in the queue; returns once the writer stands at the gate.
void park_writer(const Diagnostics &log) {
  (void)log.flush();  // times out: the writer holds it at the gate
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(log.shared().mutex);
      if (log.shared().queue.waiting_controls == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the writer never took its first item";
}

Entry make_entry(Level level, nlohmann::json metadata = nullptr) {
  return Entry{"2025-01-02T03:04:05.678Z", level, "native", "app", "app.test", "", std::nullopt, std::move(metadata)};
}

std::vector<Level> queued_levels(const Queue &queue) {
  std::vector<Level> levels;
  for (const auto &work : queue.work) {
    if (auto *line = std::get_if<LineItem>(&work)) levels.push_back(line->level);
  }
  return levels;
}

TEST(Entry, SerializesCompactlyInDeclarationOrder) {
  Entry entry = make_entry(Level::warn, {{"b", 1}, {"a", "x\"\\\n\x01é"}});
  entry.session_id = "s";
  EXPECT_EQ(entry.serialize(),
            R"({"timestamp":"2025-01-02T03:04:05.678Z","level":"warn","source":"native","module":"app",)"
            R"("event":"app.test","sessionId":"s","metadata":{"a":"x\"\\\n\u0001é","b":1}})");
  entry.operation_id = "op";
  entry.metadata = nullptr;
  entry.module = "bad\xff";
  EXPECT_EQ(entry.serialize(),
            R"({"timestamp":"2025-01-02T03:04:05.678Z","level":"warn","source":"native","module":"bad)"
            "\xEF\xBF\xBD"
            R"(","event":"app.test","sessionId":"s","operationId":"op","metadata":null})");
  EXPECT_EQ(serialize_entries({}), "[]");
  EXPECT_EQ(serialize_entries({entry, entry}), "[" + entry.serialize() + "," + entry.serialize() + "]");
}

TEST(Status, JsonMembersInOrder) {
  Status status{"id", 3, 4, std::nullopt, true};
  EXPECT_EQ(status.to_json().dump(),
            R"({"sessionId":"id","dropped":3,"frontendDropped":4,"error":null,"enabled":true})");
}

// Each case fills a queue to `fill` with lines of the given levels and sizes, then admits one.
struct EvictionCase {
  const char *name;
  std::vector<std::pair<Level, std::size_t>> queued;
  std::pair<Level, std::size_t> incoming;
  std::vector<Level> expected_levels;  // after admission, oldest first
  std::uint64_t expected_dropped;
};

TEST(Queue, EvictsOldestLowerLevelFirstThenSameLevel) {
  using enum Level;
  constexpr std::size_t kBig = 262'144;  // four of them fill the budget
  const EvictionCase cases[] = {
      {"fits without eviction", {{info, 1000}}, {info, 1000}, {info, info}, 0},
      {"info evicts oldest info, warn stays",
       {{info, 524'000}, {warn, 262'000}, {info, 262'000}},
       {info, 1000},
       {warn, info, info},
       1},
      {"warn at a queue of errors is itself dropped",
       {{error, kBig}, {error, kBig}, {error, kBig}, {error, kBig}},
       {warn, 10},
       {error, error, error, error},
       1},
      {"error takes lower levels by age, not lowest level first",
       {{warn, kBig}, {info, kBig}, {error, kBig}, {error, kBig}},
       {error, kBig},
       {info, error, error, error},
       1},
      {"then the oldest of its own level",
       {{warn, kBig}, {error, kBig}, {error, kBig}, {error, kBig}},
       {error, kBig * 2},
       {error, error, error},
       2},
      {"a line larger than the budget drops everything it may and itself",
       {{info, 10}, {error, 10}},
       {warn, kQueueBudget + 1},
       {error},
       2},
  };
  for (const auto &c : cases) {
    Queue queue;
    for (auto [level, size] : c.queued) ASSERT_TRUE(queue.admit(std::string(size, 'x'), level)) << c.name;
    queue.admit(std::string(c.incoming.second, 'y'), c.incoming.first);
    EXPECT_EQ(queued_levels(queue), c.expected_levels) << c.name;
    EXPECT_EQ(queue.dropped, c.expected_dropped) << c.name;
    std::size_t bytes = 0;
    for (const auto &work : queue.work) bytes += std::get<LineItem>(work).bytes.size();
    EXPECT_EQ(queue.queued_bytes, bytes) << c.name;
    EXPECT_LE(queue.queued_bytes, kQueueBudget) << c.name;
  }
}

TEST(Queue, ControlItemsAreNeitherEvictedNorCountedInTheBudget) {
  Queue queue;
  ASSERT_TRUE(queue.push_control(FlushItem{}));
  ASSERT_TRUE(queue.admit(std::string(kQueueBudget, 'x'), Level::info));
  ASSERT_TRUE(queue.admit(std::string(10, 'y'), Level::error));
  ASSERT_EQ(queue.work.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FlushItem>(queue.work.front()));
  EXPECT_EQ(queue.queued_bytes, 10u);
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(queue.push_control(FlushItem{}));
  EXPECT_FALSE(queue.push_control(FlushItem{}));
}

TEST(Diagnostics, EnqueueStampsRedactsAndBoundsTheLine) {
  auto gate = std::make_shared<WriterGate>();
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), held_by(gate));
  park_writer(log);
  auto session = log.status().session_id;
  EXPECT_TRUE(support::is_uuid(session));

  log.enqueue(make_entry(Level::debug, {{"x", 1}}));
  Entry web = make_entry(Level::info, {{"token", "abc"}, {"where", "/home/ana/x"}});
  web.session_id = "sent-by-page";
  web.event = "opened /home/ana/book";
  web.module = "/home/kept/module";
  log.enqueue(web);

  // A line of exactly the limit is kept; one byte more loses its metadata.
  Entry probe = make_entry(Level::warn, {{"pad", ""}});
  probe.session_id = session;
  const std::size_t base = probe.serialize().size();
  log.enqueue(make_entry(Level::warn, {{"pad", std::string(kLineLimit - base, 'p')}}));
  log.enqueue(make_entry(Level::warn, {{"pad", std::string(kLineLimit - base + 1, 'p')}}));
  Entry hopeless = make_entry(Level::error);
  hopeless.event = std::string(kLineLimit, 'e');
  log.enqueue(hopeless);

  std::vector<std::string> lines;
  {
    std::lock_guard lock(log.shared().mutex);
    for (const auto &work : log.shared().queue.work) {
      if (auto *line = std::get_if<LineItem>(&work)) lines.push_back(line->bytes);
    }
    EXPECT_EQ(log.shared().queue.dropped, 0u);
  }
  gate->release();
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["sessionId"], session);
  EXPECT_EQ(first["event"], "opened [LOCAL_PATH]");
  EXPECT_EQ(first["module"], "/home/kept/module");
  EXPECT_EQ(first["metadata"], (nlohmann::json{{"token", "[REDACTED]"}, {"where", "[LOCAL_PATH]"}}));
  EXPECT_FALSE(first.contains("operationId"));
  EXPECT_EQ(lines[1].size(), kLineLimit + 1);
  EXPECT_EQ(lines[1].back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(lines[2])["metadata"], (nlohmann::json{{"truncated", true}}));
}

TEST(Diagnostics, ControlRequestsAreRefusedOrTimeOutWhileTheWriterIsHeld) {
  auto gate = std::make_shared<WriterGate>();
  auto log = Diagnostics::start(std::nullopt, held_by(gate, std::chrono::milliseconds(20)));
  park_writer(log);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log.flush(), std::unexpected(codes::kFlushTimeout)) << i;
  EXPECT_EQ(log.flush(), std::unexpected(codes::kBusy));
  EXPECT_EQ(log.snapshot().error(), codes::kBusy);
  gate->release();
}

TEST(Diagnostics, LateSnapshotIsDiscardedAndDeleted) {
  TempDir dir;
  TempDir snapshots;
  std::string previous = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", snapshots.path().c_str(), 1);
  auto gate = std::make_shared<WriterGate>();
  auto log = Diagnostics::start(dir.path(), held_by(gate, std::chrono::milliseconds(20)));
  log.enqueue(make_entry(Level::info));
  EXPECT_EQ(log.snapshot().error(), codes::kExportTimeout);
  gate->release();
  auto flushed = log.flush();
  for (int i = 0; i < 200 && !flushed; ++i) flushed = log.flush();  // the writer works the backlog first
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(std::filesystem::is_empty(snapshots.path()));
  EXPECT_EQ(test::session_lines(dir.path()).size(), 1u);
  previous.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", previous.c_str(), 1);
}

TEST(Diagnostics, ConcurrentProducersKeepPerThreadOrder) {
  TempDir dir;
  Options options;
  options.flush_wait = std::chrono::seconds(10);
  auto log = Diagnostics::start(dir.path(), options);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) log.enqueue(make_entry(Level::info, {{"i", i}, {"t", t}}));
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) (void)log.status();
  });
  for (auto &thread : threads) thread.join();
  reader.join();
  ASSERT_TRUE(log.flush());
  std::vector<int> next(kThreads, 0);
  std::uint64_t seen = 0;
  for (const auto &record : test::session_records(dir.path())) {
    int t = record["metadata"]["t"];
    int i = record["metadata"]["i"];
    EXPECT_GE(i, next[t]);
    next[t] = i + 1;
    ++seen;
  }
  EXPECT_EQ(seen + log.status().dropped, static_cast<std::uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace diagnostics
