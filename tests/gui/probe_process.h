// Starts the GUI probe (or any program) with its own environment, collects the lines it prints
// and answers questions about its X window through xwininfo and xdotool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gui_test {

struct Line {
  long long ms = 0;  // the probe's own clock, since its start
  std::string what;
  std::string detail;
  std::chrono::steady_clock::time_point arrived;  // when the test read it
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  // Mapped and at least partly inside the screen's top-left quadrant of coordinates.
  bool on_screen() const { return viewable && x + width > 0 && y + height > 0; }
};

// A temporary home: data, state, config and cache directories for one test.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path &path() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::map<std::string, std::string> environment() const;

 private:
  std::filesystem::path root_;
};

class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path cwd = {});
  ~Process();  // ends the process and everything it started
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  int pid() const { return pid_; }
  // Waits for a line whose `what` is `what` and whose detail contains `detail`.
  std::optional<Line> wait_for(const std::string &what, const std::string &detail = "",
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<Line> lines() const;
  bool saw(const std::string &what, const std::string &detail = "") const;
  // Waits for the process to end; its exit status, or none at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void terminate();

 private:
  void read_output(int fd);
  int pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::optional<int> status_;
};

// Output of a shell command (stdout).
std::string run_command(const std::string &command);
// The probe's main window ("Quorvel"), or none; pid 0: of whichever process shows it.
std::optional<std::string> window_of(int pid);
// Openbox on the display, once it manages windows; null when it does not come up. Ending the
// process ends it.
std::unique_ptr<Process> start_window_manager(std::map<std::string, std::string> env);
std::optional<Geometry> geometry_of(const std::string &window);
std::filesystem::path probe_path();

}  // namespace gui_test
