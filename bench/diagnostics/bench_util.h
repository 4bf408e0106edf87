// Timing helpers of the diagnostics benchmarks: each measurement runs against its baseline in
// the same process, and the ratio is what is reported.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace bench {

inline double seconds_of(const std::function<void()> &work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `runs` timings, which is the least disturbed by the rest of the machine.
inline double best_of(int runs, const std::function<void()> &work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(work));
  return best;
}

class TempDir {
 public:
  TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "qv-diag-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void report(const char *name, const char *subject, double subject_seconds, const char *baseline,
                   double baseline_seconds) {
  std::printf("%s: %s %.4f s, %s %.4f s, ratio %.2f\n", name, subject, subject_seconds, baseline, baseline_seconds,
              subject_seconds / baseline_seconds);
}

}  // namespace bench
