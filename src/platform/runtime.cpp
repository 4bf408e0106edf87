#include "platform/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace platform {

struct Runtime::Workers {
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

// The blocking pool. Every task queued is matched by an idle thread or a thread started for it:
// a thread is started while more tasks wait than threads are idle, up to `limit`.
struct Runtime::Blocking : std::enable_shared_from_this<Runtime::Blocking> {
  Blocking(std::size_t keep_threads, std::size_t most_threads, std::chrono::milliseconds idle_limit)
      : keep(keep_threads), limit(std::max(keep_threads, most_threads)), keep_alive(idle_limit) {}

  mutable std::mutex mutex;
  std::condition_variable wake;  // work queued, or stopping
  std::deque<std::function<void()>> queue;
  std::list<std::thread> threads;      // every thread not yet joined
  std::vector<std::thread::id> ended;  // threads that left their loop, to be joined
  std::size_t running = 0;             // threads in their loop
  std::size_t idle = 0;                // of them, waiting for work
  std::size_t busy = 0;                // of them, running a task
  const std::size_t keep;
  const std::size_t limit;
  const std::chrono::milliseconds keep_alive;
  bool stopping = false;

  // Takes the threads that have ended out of the list, to be joined without the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (const auto id : ended) {
      auto found =
          std::find_if(threads.begin(), threads.end(), [id](const std::thread &t) { return t.get_id() == id; });
      if (found != threads.end()) {
        out.push_back(std::move(*found));
        threads.erase(found);
      }
    }
    ended.clear();
    return out;
  }

  void post(std::function<void()> task) {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mutex);
      if (stopping) {
        lock.unlock();
        task = nullptr;  // dropped; its destructor runs without the lock
        return;
      }
      finished = take_ended();
      queue.push_back(std::move(task));
      bool started = false;
      if (queue.size() > idle && running < limit) {
        // The thread keeps the pool alive: one detached by a shutdown from inside the pool
        // still leaves its loop through it.
        try {
          threads.emplace_back([self = shared_from_this()] { self->loop(); });
          ++running;
          started = true;
        } catch (const std::system_error &) {
          // Out of threads: the work waits for one of those there are (or the next start).
        }
      }
      if (!started) wake.notify_one();
    }
    for (auto &thread : finished) thread.join();
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!queue.empty()) {
        auto task = std::move(queue.front());
        queue.pop_front();
        ++busy;
        lock.unlock();
        try {
          task();
        } catch (...) {
          // A detached task has nobody to tell; the thread carries on.
        }
        task = nullptr;
        lock.lock();
        --busy;
        continue;
      }
      if (stopping) break;
      ++idle;
      const auto has_work = [this] { return !queue.empty() || stopping; };
      bool woken = true;
      if (running > keep) {
        woken = wake.wait_for(lock, keep_alive, has_work);
      } else {
        wake.wait(lock, has_work);
      }
      --idle;
      if (!woken && running > keep) break;  // idle too long, and more threads than kept
    }
    --running;
    ended.push_back(std::this_thread::get_id());
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    std::list<std::thread> all;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      dropped.swap(queue);
      all.swap(threads);
      ended.clear();
    }
    wake.notify_all();
    dropped.clear();
    for (auto &thread : all) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // shutdown from a task of the pool: the task returns by itself
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::chrono::milliseconds blocking_keep_alive)
    : blocking_(std::make_shared<Blocking>(blocking_threads == 0 ? 1 : blocking_threads, kBlockingThreadLimit,
                                           blocking_keep_alive)),
      workers_(std::make_unique<Workers>()) {
  workers_->guard.emplace(io_.get_executor());
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    workers_->threads.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking_detached(std::function<void()> task) { blocking_->post(std::move(task)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code &error) {
    if (!error) task();
  });
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_->mutex);
  return blocking_->running;
}

std::size_t Runtime::busy_blocking_threads() const {
  std::lock_guard lock(blocking_->mutex);
  return blocking_->busy;
}

void Runtime::shutdown() {
  std::call_once(workers_->stopped, [this] {
    workers_->guard.reset();
    io_.stop();
    for (auto &thread : workers_->threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
    blocking_->stop();
  });
}

}  // namespace platform
