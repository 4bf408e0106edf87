// Start-up to reveal: the time from starting the shell until its main window is shown (the
// overlay painted in the hidden window and the page's first render reported), against the
// time a minimal WebKitGTK program needs to show a static page. Both are measured in this run,
// alternately; the ratio of the medians is printed. Needs a display and a session bus
// (xvfb-run -a dbus-run-session --).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `program` and returns the milliseconds until it prints a line containing `marker`.
double time_until(const std::string &program, const std::string &marker, const std::filesystem::path &home) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  double elapsed = -1;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto n = ::read(fds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(n));
    if (output.find(marker) != std::string::npos) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::printf("startup_bench needs a display: run it under xvfb-run -a dbus-run-session --\n");
    return 0;
  }
  const std::filesystem::path bin = QV_BINARY_DIR;
  const std::string shell = (bin / "tests/gui/qv_gui_probe").string();
  const std::string minimal = (bin / "bench/gui/qv_minimal_webkit").string();
  const auto home = std::filesystem::temp_directory_path() / ("qv-startup-bench-" + std::to_string(::getpid()));
  std::vector<double> ours, baseline;
  constexpr int kRuns = 5;
  for (int i = 0; i < kRuns; ++i) {
    std::filesystem::remove_all(home);
    baseline.push_back(time_until(minimal, "ready", home));
    std::filesystem::remove_all(home);
    ours.push_back(time_until(shell, "app.window.shown", home));
  }
  std::filesystem::remove_all(home);
  const double a = median(ours), b = median(baseline);
  std::printf("start-up to reveal: shell %.0f ms, minimal WebKitGTK page %.0f ms (median of %d)\n", a, b, kRuns);
  std::printf("ratio shell/minimal: %.2f\n", a / b);
  return 0;
}
