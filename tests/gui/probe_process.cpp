/*
 * Runs a program in its own process group and turns its standard output into lines a test can wait
 * for. The Process constructor forks and starts a reader thread, which fills lines_ and, after the
 * output ends, sets status_; both are guarded by mutex_ and announced through changed_, on which
 * the waiting calls sleep. The window helpers work differently: they run X command-line tools and
 * parse the text these print.
 */
#include "gui/probe_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace gui_test {

TempHome::TempHome() {
  std::random_device random;
  // The process id and a random number keep test processes that run side by side, and several
  // homes in one process, apart.
  root_ = std::filesystem::temp_directory_path() /
          ("qv-gui-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  for (const char *sub : {"data", "state", "config", "cache"}) std::filesystem::create_directories(root_ / sub);
}

TempHome::~TempHome() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Every call draws a new number for QV_PROBE_APP_ID, so programs share an id only when they are
// started from the same returned map.
std::map<std::string, std::string> TempHome::environment() const {
  return {{"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_STATE_HOME", (root_ / "state").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          // GTK and WebKit keep their one-time allocations until exit; that is not our leak.
          {"ASAN_OPTIONS", "detect_leaks=0"},
          {"QV_PROBE_APP_ID", "com.velthane.reader.test" + std::to_string(::getpid()) + "x" +
                                  std::to_string(std::random_device{}() % 100000)}};
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path cwd) {
  int pipe_fds[2];
  // Without a pipe nothing is started: pid_ stays -1, which keeps terminate and the destructor
  // from signalling, and there is no reader to join.
  if (::pipe(pipe_fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own, so that ending it also ends what it started (web processes, the
    // browser a WebDriver session launched), which would otherwise keep the output pipe open.
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Adds to the inherited environment and overrides variables of the same name; the rest stays
    // as in the test.
    for (const auto &[name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Exit status 126 means the directory could not be entered, 127 below that the program could
    // not be executed; wait_exit reports either.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char *> args;
    // The pointers refer into the strings of argv, which must stay unchanged until execv. That
    // call does not search PATH, so the first argument has to be a path.
    for (auto &argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Started only after fork has set pid_, because the reader passes it to waitpid. The reader also
  // owns the read end and closes it.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

Process::~Process() {
  terminate();
  (void)wait_exit(std::chrono::seconds(5));
  // What is left of the group after the five seconds is killed, since the reader sees the end of
  // the output only when the last holder of the write end is gone; until then join would block.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
}

// Splits the output into lines of the form number, word, rest: "120 ready main window" gives ms
// 120, what "ready" and detail "main window". The exit status is collected only after the end of
// output, so once status_ is set no further line can follow.
void Process::read_output(int fd) {
  std::string pending;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    // One read may bring several lines or end inside one; the incomplete tail stays in pending for
    // the next read. A tail without a newline at the end of the output is dropped.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      Line line;
      line.arrived = std::chrono::steady_clock::now();
      std::istringstream in(text);
      // Text that does not start with a number and a word, such as a library's message, is
      // skipped.
      if (!(in >> line.ms >> line.what)) continue;
      std::getline(in, line.detail);
      if (!line.detail.empty() && line.detail.front() == ' ') line.detail.erase(0, 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, 0);
  std::lock_guard lock(mutex_);
  // A process ended by a signal has no exit code and is recorded as -1.
  status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  changed_.notify_all();
}

std::optional<Line> Process::wait_for(const std::string &what, const std::string &detail,
                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Line> found;
  // Lines that arrived before the call count too, and the earliest match wins. The lines are
  // searched before status_ is checked, so a match is still found after the end, while a missing
  // one ends the wait early.
  changed_.wait_for(lock, limit, [&] {
    for (const auto &line : lines_) {
      if (line.what == what && line.detail.find(detail) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return status_.has_value();
  });
  return found;
}

std::vector<Line> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Process::saw(const std::string &what, const std::string &detail) const {
  for (const auto &line : lines()) {
    if (line.what == what && line.detail.find(detail) != std::string::npos) return true;
  }
  return false;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return status_.has_value(); });
  return status_;
}

void Process::terminate() {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = !status_ && pid_ > 0;
  }
  // The negative id addresses the whole process group, not just the program itself.
  if (running) ::kill(-pid_, SIGTERM);
}

std::string run_command(const std::string &command) {
  std::string output;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

std::optional<std::string> window_of(int pid) {
  const std::string by_pid = pid > 0 ? " --pid " + std::to_string(pid) : "";
  std::istringstream ids(run_command("xdotool search --all" + by_pid + " --name '^Quorvel$' 2>/dev/null"));
  // xdotool matches names without regard to case, and GTK's hidden leader window carries the
  // program's name ("quorvel").
  for (std::string id; ids >> id;) {
    // The tool ends the name with a newline, so the comparison includes it.
    if (run_command("xdotool getwindowname " + id + " 2>/dev/null") == "Quorvel\n") return id;
  }
  return std::nullopt;
}

std::unique_ptr<Process> start_window_manager(std::map<std::string, std::string> env) {
  // A running window manager names itself on the window that _NET_SUPPORTING_WM_CHECK of the
  // root window points to (an earlier manager's stale property points to no window).
  auto managed = [] {
    const std::string check = run_command("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
    const auto hash = check.find("# ");
    if (hash == std::string::npos) return false;
    // Cuts out the window id: from "window id # 0x40001e" it takes "0x40001e", up to a comma-free
    // blank or the line's end.
    const std::string id = check.substr(hash + 2, check.find_first_of(" \n", hash + 2) - hash - 2);
    return run_command("xprop -id " + id + " _NET_WM_NAME 2>/dev/null").find("Openbox") != std::string::npos;
  };
  auto manager =
      std::make_unique<Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, std::move(env));
  // Up to 200 pauses of 25 ms, about five seconds plus the time of the commands; on failure the
  // manager's destructor ends it.
  for (int i = 0; i < 200; ++i) {
    if (managed()) return manager;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return nullptr;
}

std::optional<Geometry> geometry_of(const std::string &window) {
  const std::string info = run_command("xwininfo -id " + window + " 2>/dev/null");
  if (info.empty()) return std::nullopt;
  Geometry g;
  auto number = [&](const std::string &label) {
    const auto at = info.find(label);
    // A missing label counts as 0; atoi skips the blanks after the label and stops at the first
    // non-digit.
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
  };
  g.x = number("Absolute upper-left X:");
  g.y = number("Absolute upper-left Y:");
  g.width = number("Width:");
  g.height = number("Height:");
  g.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return g;
}

std::filesystem::path probe_path() { return std::filesystem::path(QV_BINARY_DIR) / "tests/gui/qv_gui_probe"; }

}  // namespace gui_test
