// Writer throughput: lines handed to the writer thread and flushed, against a plain loop of
// write(2) of the same lines to a file in the same file system, then fsync.
#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "diagnostics/session_log.h"
#include "diagnostics/shared.h"

namespace {

constexpr int kLines = 200'000;

std::vector<std::string> make_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    std::string line = R"({"timestamp":"2025-01-02T03:04:05.678Z","level":"info","source":"native","module":"reader",)"
                       R"("event":"reader.page.rendered","sessionId":"0f1e2d3c-4b5a-4697-8877-665544332211",)"
                       R"("metadata":{"elapsedMs":)" +
                       std::to_string(i % 97) + R"(,"page":)" + std::to_string(i) + R"(,"pad":")" +
                       std::string(100, 'x') + "\"}}\n";
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int main() {
  const auto lines = make_lines();
  double baseline = bench::best_of(3, [&] {
    bench::TempDir dir;
    int fd = ::open((dir.path() / "plain.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (const auto &line : lines) {
      if (::write(fd, line.data(), line.size()) < 0) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
  });
  double writer = bench::best_of(3, [&] {
    bench::TempDir dir;
    diagnostics::Options options;
    options.flush_wait = std::chrono::seconds(60);
    auto log = diagnostics::Diagnostics::start(dir.path(), options);
    if (!log.flush()) std::abort();  // the start-up check is not part of the measurement
    auto &shared = log.shared();
    for (const auto &line : lines) {
      // Hand over already-made lines, waiting for room instead of evicting, so that only the
      // writer's own work is measured.
      for (;;) {
        {
          std::lock_guard lock(shared.mutex);
          if (shared.queue.queued_bytes + line.size() <= diagnostics::kQueueBudget) {
            shared.queue.admit(line, diagnostics::Level::info);
            break;
          }
        }
        shared.wake.notify_one();
        std::this_thread::yield();
      }
      shared.wake.notify_one();
    }
    if (!log.flush()) std::abort();
    if (log.status().dropped != 0) std::abort();
  });
  bench::report("writer throughput (200,000 lines of ~300 bytes)", "writer thread", writer, "write(2) loop", baseline);
  return 0;
}
