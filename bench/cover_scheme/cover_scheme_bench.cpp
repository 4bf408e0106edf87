// Serving covers through the scheme handler against reading the same bytes with pread(2): a
// 200 KB cover whole, and 64 KiB ranges of it. Prints the median time of each and the ratios.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "lib/cover_scheme.h"
#include "support/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each sample is the average of per_round calls, which spreads the cost of reading the clock over
// the batch. The median is then taken over rounds: with 15 samples it is index 7, the 8th
// smallest. The call index goes to work so that it can vary its input.
template <class F>
double median_us(int rounds, int per_round, F work) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) work(i);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_round);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("qv-cover-bench-" + support::new_uuid_text());
  fs::create_directories(dir);
  auto path = dir / "cover.jpg";
  constexpr std::size_t kSize = 200 * 1000;
  constexpr std::size_t kRange = 64 * 1024;
  {
    std::vector<char> bytes(kSize);
    std::mt19937 random(7);
    for (auto &b : bytes) b = static_cast<char>(random());
    // The stream is a temporary, closed at the end of this statement, so the whole file is written
    // before anything opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
  }
  const std::string id = "0b5e54a4-6f2d-4a57-a1a3-8a6a1f2b9c10";
  // Ignores the id and names the same file for any request, so the scheme's times hold no real
  // catalog lookup.
  cover_scheme::CoverLookup lookup = [&](std::string_view) -> Result<cover_scheme::CoverFile> {
    return cover_scheme::CoverFile{path, "image/jpeg"};
  };
  platform::SchemeRequest whole;
  whole.method = "GET";
  whole.url = "quorvel-cover://localhost/" + id;
  whole.headers = {{"Origin", std::string(cover_scheme::kAppOrigin)}};
  // The last start is 200000 - 65536 = 134464. It overlaps the third range so that it can still be
  // a full 64 KiB ending at the final byte, 199999.
  const std::size_t starts[] = {0, 65536, 131072, kSize - kRange};
  std::vector<platform::SchemeRequest> ranges;
  for (auto start : starts) {
    auto request = whole;
    // Range ends are inclusive, hence the -1: start 65536 asks for bytes=65536-131071.
    request.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1)});
    ranges.push_back(request);
  }
  // Collects a size from each call and feeds the exit status, so the compiler cannot discard the
  // measured work.
  std::size_t sink = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  // Allocates and zeroes a new buffer per call, so the baseline includes that cost as well as the
  // read.
  auto pread_bytes = [&](std::size_t start, std::size_t length) {
    std::vector<std::uint8_t> buffer(length);
    sink += static_cast<std::size_t>(::pread(fd, buffer.data(), length, static_cast<off_t>(start)));
  };

  constexpr int kRounds = 15, kPerRound = 400;
  double scheme_whole =
      median_us(kRounds, kPerRound, [&](int) { sink += cover_scheme::handle(whole, lookup).body.size(); });
  double pread_whole = median_us(kRounds, kPerRound, [&](int) { pread_bytes(0, kSize); });
  double scheme_range =
      median_us(kRounds, kPerRound, [&](int i) { sink += cover_scheme::handle(ranges[i % 4], lookup).body.size(); });
  // 400 calls over four starts read each range 100 times per round, in the same order as the
  // scheme's run above.
  double pread_range = median_us(kRounds, kPerRound, [&](int i) { pread_bytes(starts[i % 4], kRange); });
  ::close(fd);
  fs::remove_all(dir);

  std::printf("cover 200 KB whole: scheme %.2f us, pread %.2f us, ratio %.2f\n", scheme_whole, pread_whole,
              scheme_whole / pread_whole);
  std::printf("cover 64 KiB range: scheme %.2f us, pread %.2f us, ratio %.2f\n", scheme_range, pread_range,
              scheme_range / pread_range);
  return sink == 0;
}
