// The async run time: Asio worker threads for asynchronous tasks and timers, and a separate
// blocking pool for work that may wait on disks, databases or the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace platform {

// Thread safety: every member may be called from any thread, including from tasks of this
// run time. Destruction stops the workers after the tasks already running have returned;
// tasks not yet started are dropped.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4, std::size_t blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  // Runs `task` on a worker thread; returns at once.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its result (or its exception).
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

  // Runs `task` on a worker thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  // The workers' context, for Asio sockets and timers of the modules.
  asio::io_context &io() { return io_; }

  // Stops accepting work and joins every thread. Idempotent; the destructor calls it.
  void shutdown();

 private:
  struct Workers;
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace platform
