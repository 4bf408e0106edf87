#include "diagnostics/exit_handshake.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/exit_testing.h"
#include "diagnostics/shared.h"

namespace diagnostics {
namespace {

struct ExitAck {
  std::mutex mutex;  // a leaf lock
  std::condition_variable signal;
  bool acknowledged = false;
};

std::atomic<std::uint8_t> exit_phase{0};
std::atomic<ExitAck *> exit_ack{nullptr};
std::atomic<std::int64_t> ack_wait_ms{1500};

// Made on first use and never destroyed: the waiting thread may outlive static destruction.
ExitAck &make_exit_ack() {
  ExitAck *ack = exit_ack.load(std::memory_order_acquire);
  if (ack != nullptr) return *ack;
  auto *made = new ExitAck;
  if (exit_ack.compare_exchange_strong(ack, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *ack;
}

void emit_flush_request(const Host &host) {
  if (!host.emit) return;
  try {
    (void)host.emit(kDiagnosticFlushEvent, nullptr);
  } catch (...) {
    // A failed emission only means the wait runs its full length.
  }
}

void wait_for_ack(ExitAck &ack) {
  std::unique_lock lock(ack.mutex);
  ack.signal.wait_for(lock, std::chrono::milliseconds(ack_wait_ms.load()), [&] { return ack.acknowledged; });
}

void flush_global() {
  if (const Diagnostics *log = global()) (void)log->flush();
}

}  // namespace

bool defer_exit(const Host &host, std::optional<std::int32_t> code) {
  std::uint8_t expected = 0;
  if (!exit_phase.compare_exchange_strong(expected, 1)) return expected == 1;
  ExitAck &ack = make_exit_ack();
  emit_flush_request(host);
  std::int32_t exit_code = code.value_or(0);
  try {
    std::thread([&ack, request_exit = host.request_exit, exit_code] {
      wait_for_ack(ack);
      flush_global();
      exit_phase.store(2);
      if (request_exit) request_exit(exit_code);
    }).detach();
  } catch (...) {
    // Without the waiting thread nothing would repeat the request: let this exit go ahead,
    // after the native flush the thread would have made.
    flush_global();
    exit_phase.store(2);
    return false;
  }
  return true;
}

void finish_diagnostic_shutdown() {
  ExitAck *ack = exit_ack.load(std::memory_order_acquire);
  if (ack == nullptr) return;
  {
    std::lock_guard lock(ack->mutex);
    ack->acknowledged = true;
  }
  ack->signal.notify_one();
}

void flush_frontend(const Host &host) {
  ExitAck &ack = make_exit_ack();
  {
    std::lock_guard lock(ack.mutex);
    ack.acknowledged = false;
  }
  emit_flush_request(host);
  wait_for_ack(ack);
  flush_global();
}

namespace testing {

void reset_exit_state(std::chrono::milliseconds ack_wait) {
  exit_phase.store(0);
  ack_wait_ms.store(ack_wait.count());
  // A waiting thread of an earlier test may still hold the old pair: keep it alive (and reachable).
  static auto *retired = new std::vector<ExitAck *>;
  if (ExitAck *ack = exit_ack.exchange(nullptr)) retired->push_back(ack);
}

std::uint8_t exit_phase_value() { return exit_phase.load(); }

}  // namespace testing
}  // namespace diagnostics
