#include "diagnostics/panic.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "diagnostics/host.h"
#include "diagnostics/shared.h"
#include "support/clock.h"

namespace diagnostics {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// A handler stuck on a lock that the crashed thread held (malloc's, say) is ended by the alarm,
// so a crash can never turn into a hang. Longer than the 2 s flush it may wait for.
constexpr unsigned kSignalGuardSeconds = 4;

std::atomic<bool> installed{false};
std::atomic<bool> recorded{false};
std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_actions[NSIG];

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_record(std::uint_least32_t line) {
  const Diagnostics *log = global();
  if (log == nullptr) return;
  if (queue_panic_record(log->shared(), line)) (void)log->flush();
}

// A terminate or a fatal signal writes one record per process: the abort that follows a
// recorded terminate, or a panic the shell reported, is the same panic.
void record_panic(std::uint_least32_t line) {
  if (recorded.exchange(true)) return;
  write_record(line);
}

// Each panic the shell reports is its own (the headless shell reports one per failed start and
// goes on); it knows its source line, which the abort after it no longer does.
void record_shell_panic(std::uint_least32_t line) {
  recorded.store(true);
  write_record(line);
}

}  // namespace

bool queue_panic_record(Shared &shared, std::uint_least32_t line) {
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (shared.writer == std::this_thread::get_id()) return false;
  try {
    nlohmann::json record{
        {"event", "app.panic"},
        {"level", "error"},
        {"metadata", {{"line", line}}},
        {"module", "app"},
        {"sessionId", shared.queue.session_id},
        {"source", "native"},
        {"timestamp", support::rfc3339_utc(support::system_now())},
    };
    std::string bytes = record.dump() + "\n";
    if (shared.queue.queued_bytes + bytes.size() > kQueueBudget) return false;
    shared.queue.push_line(std::move(bytes), Level::error);
  } catch (...) {
    return false;
  }
  lock.unlock();
  shared.wake.notify_one();
  return true;
}

namespace {

void on_terminate() {
  record_panic(0);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void on_fatal_signal(int signal, siginfo_t *info, void *context) {
  ::alarm(kSignalGuardSeconds);
  record_panic(0);
  ::alarm(0);
  struct sigaction &previous = previous_actions[signal];
  ::sigaction(signal, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  } else {
    ::raise(signal);
  }
}

}  // namespace

void install_panic_hook(const Host &host) {
  if (installed.exchange(true)) return;
  if (host.chain_panic_hook) host.chain_panic_hook(record_shell_panic);
  previous_terminate = std::set_terminate(on_terminate);
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &previous_actions[signal]);
  }
}

void panic(std::string_view message, std::source_location location) {
  write_stderr("Quorvel panicked: ");
  write_stderr(message);
  write_stderr("\n");
  record_panic(location.line());
  std::abort();
}

}  // namespace diagnostics
