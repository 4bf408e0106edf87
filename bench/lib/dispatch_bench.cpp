// The cost of the dispatcher around a synchronous command: the same small body called through
// CommandTable::handle (window check, lookup, argument parsing, JSON answer, reply) against
// calling it directly with typed arguments. Both run in this process, in this run; the ratio is
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "lib/dispatcher.h"
#include "platform/headless/headless.h"

namespace {

// The body: what a small synchronous command does with its arguments.
std::string body(const std::string &text, std::uint32_t count) { return std::to_string(text.size() + count); }

std::map<std::string, double> &timings() {
  static std::map<std::string, double> values;
  return values;
}

struct Fixture {
  lib::CommandTable table;
  std::shared_ptr<platform::headless::HeadlessApp> app;
  Fixture() {
    table.add("echo_size", lib::Mode::Sync, [](lib::Call &call) {
      auto text = call.args().text("text");
      auto count = call.args().u32("count");
      if (call.answered_argument_error()) return;
      call.reply_json(body(text, count));
    });
    app = platform::headless::HeadlessApp::create({}, {}, {});
  }
};

void Dispatched(benchmark::State &state) {
  Fixture fixture;
  std::string answer;
  for (auto _ : state) {
    platform::Invoke invoke{"echo_size", R"({"text":"a book title","count":3})", "main",
                            platform::Reply([&answer](platform::Response r) { answer = std::move(r.json); })};
    fixture.table.handle(*fixture.app, invoke);
    benchmark::DoNotOptimize(answer);
  }
}

void Direct(benchmark::State &state) {
  std::string text = "a book title";
  std::string answer;
  for (auto _ : state) {
    answer = body(text, 3);
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(Dispatched);
BENCHMARK(Direct);

// Keeps the mean time per iteration of each run, to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) timings()[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double dispatched = timings()["Dispatched"];
  double direct = timings()["Direct"];
  if (direct > 0)
    std::printf("dispatch / direct: %.1fx (%.0f ns vs %.0f ns per call)\n", dispatched / direct, dispatched, direct);
  benchmark::Shutdown();
  return 0;
}
