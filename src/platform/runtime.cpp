#include "platform/runtime.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

namespace platform {

struct Runtime::Workers {
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads), workers_(std::make_unique<Workers>()) {
  workers_->guard.emplace(io_.get_executor());
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    workers_->threads.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code &error) {
    if (!error) task();
  });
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
    blocking_.stop();
    blocking_.join();
  });
}

}  // namespace platform
