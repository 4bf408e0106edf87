// Internal: the state one log shares between its handles and its writer thread. Not part of
// the module's face; tests include it to look at the queue.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "diagnostics/session_log.h"

namespace diagnostics {

struct LineItem {
  std::string bytes;  // the serialised record and its line feed
  Level level;
};
struct FlushItem {
  std::promise<LogResult> reply;
};
struct SnapshotItem {
  std::promise<SnapshotResult> reply;
};
using Work = std::variant<LineItem, FlushItem, SnapshotItem>;

// Everything under Shared::mutex.
struct Queue {
  std::deque<Work> work;
  std::string session_id;
  std::optional<std::string> error;
  std::uint64_t dropped = 0;
  std::uint64_t frontend_dropped = 0;
  bool enabled = true;
  std::size_t queued_bytes = 0;
  std::size_t waiting_controls = 0;
  std::array<std::size_t, 4> lines_by_level{};  // queued lines per level, to stop eviction scans early

  // Admits one line under the byte budget, evicting the oldest line of a lower level first, then
  // the oldest of the same level; a line that still finds no room is counted and discarded.
  // Returns true when the line was queued.
  bool admit(std::string bytes, Level level);
  // Queues a control item unless more than seven already wait; false when refused.
  bool push_control(Work item);
  // Appends a line without any budget check (the caller has checked).
  void push_line(std::string bytes, Level level);
  // Takes the oldest item; the caller then owns it.
  Work pop_front();
  Status status() const { return {session_id, dropped, frontend_dropped, error, enabled}; }
};

struct Shared {
  std::mutex mutex;  // a leaf lock: no other lock, file or console work while it is held
  std::condition_variable wake;
  Queue queue;
  Options options;
  std::thread::id writer;  // set before the writer handles its first item
};

// Runs the writer loop forever; started on its own thread by Diagnostics::start.
void run_writer(std::shared_ptr<Shared> shared, std::optional<std::filesystem::path> directory);

// Queues the panic record {"event":"app.panic",...,"metadata":{"line":N},...} without waiting
// for the mutex: false when the mutex is held, on the writer thread, or when the line does not
// fit in the budget (nothing is evicted or counted then).
bool queue_panic_record(Shared &shared, std::uint_least32_t line);

// A random version 4 UUID from the kernel (usable while the process is exiting).
std::string random_uuid_text();

// The process's global log (never destroyed once set), and the host given to initialize.
const Diagnostics *global();
const Host &global_host();

}  // namespace diagnostics
