// Producer cost: diagnostics::record of a typical record (redaction, serialisation, admission)
// against serialising the same entry without redaction.
#include <thread>

#include "bench_util.h"
#include "diagnostics/session_log.h"

namespace {

constexpr int kRecords = 100'000;

// elapsedMs cycles through 0 to 249, and the URL has a query string with a token in it. Both timed
// loops build this object anew for each record, so its cost is in both figures.
nlohmann::json typical_metadata(int i) {
  return {{"elapsedMs", i % 250},
          {"status", "succeeded"},
          {"url", "https://api.localhost/v1/session?client=desktop&token=abcdef0123456789"},
          {"profileId", "0f1e2d3c-4b5a-4697-8877-665544332211"},
          {"attempt", 1}};
}

}  // namespace

int main() {
  bench::TempDir dir;
  diagnostics::Host host;
  // The callback holds dir by reference, so dir is declared first and outlives it.
  host.log_directory = [&] { return std::optional(dir.path()); };
  diagnostics::initialize(host);
  // Drains what start-up queued before any timing begins.
  diagnostics::flush();

  // Volatile, so the serialised entries count as used and the baseline loop cannot be optimised
  // away.
  volatile std::size_t sink = 0;
  double baseline = bench::best_of(3, [&] {
    for (int i = 0; i < kRecords; ++i) {
      diagnostics::Entry entry{"2025-01-02T03:04:05.678Z",
                               diagnostics::Level::info,
                               "native",
                               "auth",
                               "auth.token.refreshed",
                               "0f1e2d3c-4b5a-4697-8877-665544332211",
                               std::nullopt,
                               typical_metadata(i)};
      sink = sink + entry.serialize().size();
    }
  });
  // The flush comes after the timing, so the final drain of the queue is not charged to the
  // producer.
  double recorded = bench::best_of(3, [&] {
    for (int i = 0; i < kRecords; ++i) {
      diagnostics::record(diagnostics::Level::info, "auth", "auth.token.refreshed", std::nullopt, typical_metadata(i));
    }
  });
  diagnostics::flush();
  bench::report("producer cost per record (100,000 records)", "diagnostics::record", recorded,
                "serialise without redaction", baseline);
  // Seconds per run become microseconds per record: 0.5 s / 100,000 * 1e6 = 5.00 us.
  std::printf("  per record: %.2f us against %.2f us\n", recorded / kRecords * 1e6, baseline / kRecords * 1e6);
  return 0;
}
