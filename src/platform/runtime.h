// The async run time: Asio worker threads for asynchronous tasks and timers, and a separate
// blocking pool for work that may wait on disks, databases, dialogs or the network.
//
// No task on a worker may wait for blocking work (the workers also carry the relay of the
// webview's traffic and the timers): it hands the work to the blocking pool and lets the work's
// own end carry on (`spawn_blocking_detached`). The blocking pool grows while all of its
// threads are busy, so that long blocking work (a save dialog left open, a download) cannot
// starve shorter work queued behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/io_context.hpp>

namespace platform {

// Thread safety: every member may be called from any thread, including from tasks of this
// run time. Destruction stops the workers after the tasks already running have returned;
// tasks not yet started are dropped (destroyed without running).
class Runtime {
 public:
  // Threads of the blocking pool at most; further work waits for a thread.
  static constexpr std::size_t kBlockingThreadLimit = 64;
  // A blocking thread beyond the `blocking_threads` kept ends after this long without work.
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  // `workers` threads run the tasks and timers. The blocking pool starts its threads as work
  // arrives: a new one whenever no thread is free, up to kBlockingThreadLimit (or
  // `blocking_threads` when that is larger); `blocking_threads` of them stay when idle, the
  // others end after `blocking_keep_alive` without work.
  explicit Runtime(std::size_t workers = 4, std::size_t blocking_threads = 8,
                   std::chrono::milliseconds blocking_keep_alive = kBlockingKeepAlive);
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  // Runs `task` on a worker thread; returns at once.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its result (or its exception). Never
  // wait for the future on a worker thread.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    spawn_blocking_detached([task] { (*task)(); });
    return future;
  }

  // Runs `task` on the blocking pool; nobody waits for it. An exception that leaves it is
  // dropped. After `shutdown` the task is destroyed without running.
  void spawn_blocking_detached(std::function<void()> task);

  // Runs `task` on a worker thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  // The workers' context, for Asio sockets and timers of the modules.
  asio::io_context &io() { return io_; }

  // Threads of the blocking pool right now, and how many of them are running work.
  std::size_t blocking_threads() const;
  std::size_t busy_blocking_threads() const;

  // Stops accepting work and joins every thread. Idempotent; the destructor calls it.
  void shutdown();

 private:
  struct Workers;
  struct Blocking;
  asio::io_context io_;
  std::shared_ptr<Blocking> blocking_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace platform
