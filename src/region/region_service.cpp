/*
 * Resolves the service region once per RegionService and keeps the result for later callers. In
 * the cn market the preset origins are probed at the same time and the first usable answer wins;
 * if none comes, the cached origin is probed, and after that the preset is returned as it stands.
 * The other market goes straight to its preset. initialize_with blocks its thread while the
 * coroutines run on the executor, so some other thread has to be running that executor.
 */
#include "region/region_service.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

// g++ 12 pairs the coroutine frames' sized operator delete with the wrong operator new of
// Asio's awaitable frames and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace region {
namespace {

using namespace asio::experimental::awaitable_operators;
using ProbeTask = std::function<asio::awaitable<std::optional<RegionConfig>>()>;
using Outcomes = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<RegionConfig>)>;

// Runs the tasks concurrently as one group and returns the first configuration one of them
// yields; the others are then cancelled and awaited. A task that yields none or fails
// (throws) is passed over.
asio::awaitable<std::optional<RegionConfig>> first_success(std::vector<ProbeTask> tasks) {
  if (tasks.empty()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  // The tasks and their cancellation signals live on one strand, so a signal is never emitted
  // while its task installs or clears its handler.
  auto strand = asio::make_strand(executor);
  auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(tasks.size());
  // With room for one outcome per task, try_send does not fail for lack of space, and the loop
  // below can count on one message from each task, even a failed or cancelled one.
  auto outcomes = std::make_shared<Outcomes>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        strand, std::move(tasks[i]),
        asio::bind_cancellation_slot(
            (*signals)[i].slot(), [outcomes, signals](std::exception_ptr failure, std::optional<RegionConfig> result) {
              outcomes->try_send(asio::error_code{}, failure ? std::nullopt : std::move(result));
            }));
  }
  std::optional<RegionConfig> winner;
  // The loop goes on after a winner is found, so that no task is still running on return. With
  // three tasks, a win on the first message leaves two more to await.
  for (std::size_t ended = 0; ended < signals->size(); ++ended) {
    auto result = co_await outcomes->async_receive(asio::use_awaitable);
    if (winner || !result) continue;
    winner = std::move(result);
    // Posted because this coroutine need not be on the strand. Later results take the `continue`
    // above, so the signals are emitted at most once; the captured pointer keeps them alive until
    // then.
    asio::post(strand, [signals] {
      for (auto &signal : *signals) signal.emit(asio::cancellation_type::terminal);
    });
  }
  co_return winner;
}

void write_line(const std::string &line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// When the client cannot be made the result is empty, and `probe` then yields none at once, so the
// selection can still end in the preset.
ProbeClient probe_client(asio::any_io_executor executor, std::string ca_file) {
  support::http::ClientOptions options;
  options.total_timeout = kProbeLimit;
  options.connect_timeout = kProbeLimit;
  options.max_redirects = 0;
  options.proxy = support::http::ProxyPolicy::follow_bypass;
  options.ca_file = std::move(ca_file);
  options.max_body_bytes = 1024 * 1024;
  auto client = support::http::AsyncClient::make(std::move(executor), std::move(options));
  if (!client) return std::nullopt;
  return std::move(*client);
}

asio::awaitable<std::optional<RegionConfig>> probe(ProbeClient client, std::string base, std::string region_code) {
  if (!client) co_return std::nullopt;
  auto response =
      co_await client->async_send(support::http::Request::get(base + "/server/config/region"), asio::use_awaitable);
  if (!response) co_return std::nullopt;
  // The `false` turns off parse exceptions: a malformed body gives a discarded value and ends as
  // none.
  const auto document = nlohmann::json::parse(response->body, nullptr, false);
  if (document.is_discarded()) co_return std::nullopt;
  co_return parse_response(document, region_code);
}

asio::awaitable<std::optional<RegionConfig>> timed_probe(
    std::function<asio::awaitable<std::optional<RegionConfig>>()> operation, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The operator cancels the side still running and waits for it to end. An operation that returns
  // none still counts as finished, with index 0; one that throws does not, so the deadline then
  // runs out and the result is none.
  auto outcome = co_await (operation() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

asio::awaitable<RegionConfig> select_for_market(ServiceEnvironment environment, bool cn_market,
                                                std::optional<std::string> cached_origin, ProbeClient client,
                                                ProbeOperation operation, SelectOptions options) {
  if (!cn_market) co_return fallback_for(environment, false);
  const std::string environment_text(environment_name(environment));
  // The market decides the region: an answer that names "GLOBAL" is still recorded as "CN". Only
  // its base and speech endpoints are kept.
  auto claim = [&](RegionConfig config, std::string_view source) {
    config.environment = environment_text;
    config.region = std::string(kRegionCn);
    config.source = std::string(source);
    return config;
  };

  std::vector<ProbeTask> tasks;
  for (const auto &preset : options.presets(environment, true)) {
    tasks.push_back(
        [operation, client, preset, limit = options.probe_limit]() -> asio::awaitable<std::optional<RegionConfig>> {
          co_return co_await timed_probe([&]() { return operation(client, preset.base, preset.region_code); }, limit);
        });
  }
  if (auto won = co_await first_success(std::move(tasks))) co_return claim(std::move(*won), kSourceProbe);

  RegionConfig preset = fallback_for(environment, true);
  // The presets in `options` can differ from the built-in ones, so their first entry replaces
  // region and base; an empty list leaves the built-in values.
  if (const auto presets = options.presets(environment, true); !presets.empty()) {
    preset.region = presets.front().region_code;
    preset.base = presets.front().base;
  }
  if (cached_origin) {
    // The stored text is canonicalised again before use, and text that is not an https origin is
    // skipped. The base returned is the one in the answer, not the cached one.
    if (auto origin = https_origin(*cached_origin)) {
      const std::string region_code = preset.region;
      auto cached =
          co_await timed_probe([&]() { return operation(client, *origin, region_code); }, options.probe_limit);
      if (cached) co_return claim(std::move(*cached), kSourceCacheProbe);
    }
  }
  co_return preset;
}

// Each environment has its own entry, for example "serviceRegion.cn.preRelease.base", so an origin
// found in one is not tried in another.
std::string cache_key(ServiceEnvironment environment) {
  return "serviceRegion.cn." + std::string(environment_name(environment)) + ".base";
}

RegionService::RegionService(network::SettingsStore &store, ServiceEnvironment environment, bool cn_market,
                             SelectOptions options)
    : store_(store), environment_(environment), cn_market_(cn_market), options_(std::move(options)) {}

const RegionConfig &RegionService::initialize(asio::any_io_executor executor, std::string ca_file) {
  ProbeClient client = probe_client(executor, std::move(ca_file));
  return initialize_with(std::move(executor), std::move(client), probe);
}

const RegionConfig &RegionService::initialize_with(asio::any_io_executor executor, ProbeClient client,
                                                   ProbeOperation operation) {
  // The acquire load pairs with the release store below: a caller that sees true also sees the
  // finished value_, and can read it without taking the lock.
  if (has_value_.load(std::memory_order_acquire)) return value_;
  // The permit: one resolution at a time. A resolution that throws leaves the cell empty and
  // the permit free for the next caller.
  std::lock_guard permit(permit_);
  if (has_value_.load(std::memory_order_acquire)) return value_;
  RegionConfig config;
  try {
    config = asio::co_spawn(executor, resolve(std::move(client), std::move(operation)), asio::use_future).get();
  } catch (const std::exception &) {
    // The preset is stored like any other result, so after a std::exception later callers get it
    // without a new probe.
    config = fallback_for(environment_, cn_market_);
  }
  value_ = std::move(config);
  has_value_.store(true, std::memory_order_release);
  return value_;
}

asio::awaitable<RegionConfig> RegionService::resolve(ProbeClient client, ProbeOperation operation) {
  RegionConfig config;
  if (!cn_market_) {
    config = fallback_for(environment_, false);
  } else {
    const std::string key = cache_key(environment_);
    std::optional<std::string> cached;
    // Only a stored string counts; anything else, and a failed read, is no cached origin.
    if (auto stored = store_.load_app_setting(key); stored && stored->has_value() && (*stored)->is_string()) {
      cached = (*stored)->get<std::string>();
    }
    config = co_await select_for_market(environment_, true, std::move(cached), std::move(client), std::move(operation),
                                        options_);
    // A preset is not written, so an origin cached by an earlier run stays available. A failed
    // write is only logged, and the resolved region is still returned.
    if (config.source != kSourcePreset) {
      if (!store_.save_app_setting(key, nlohmann::json(config.base)))
        write_line("[service-region] cache write failed\n");
    }
  }
  write_line("[service-region] market=" + std::string(cn_market_ ? "cn" : "global") +
             " environment=" + config.environment + " region=" + config.region + " source=" + config.source + "\n");
  co_return config;
}

}  // namespace region
