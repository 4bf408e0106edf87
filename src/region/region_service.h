// Resolution of the service region at start-up. The global market takes its preset without any
// request. The CN market probes each preset's region endpoint concurrently (first good answer
// wins), then a cached origin from an earlier run, then falls back to the preset; a probed
// result is cached under "serviceRegion.cn.<environment>.base". Resolution never fails.
//
// The asynchronous parts are Asio coroutines on the executor they are given; `RegionService`
// wraps them in a blocking call for the start-up step (never call it from a thread of that
// executor: it waits for work that must run there).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "network/settings_store.h"
#include "region/region_config.h"
#include "support/http_client.h"

namespace region {

using ProbeClient = std::optional<support::http::AsyncClient>;
// Asks one origin; none unless it gave an acceptable answer.
using ProbeOperation = std::function<asio::awaitable<std::optional<RegionConfig>>(ProbeClient client, std::string base,
                                                                                  std::string region_code)>;
using PresetTable = std::function<std::vector<Preset>(ServiceEnvironment, bool cn_market)>;

inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// The probe client: 3 s total per request, no redirects, proxy per the bypass; none when it
// cannot be built. `ca_file` replaces the trust store (tests).
ProbeClient probe_client(asio::any_io_executor executor, std::string ca_file = {});

// GET base + "/server/config/region"; the whole body as JSON through `parse_response`.
asio::awaitable<std::optional<RegionConfig>> probe(ProbeClient client, std::string base, std::string region_code);

// Runs `operation()` under a deadline of `limit`; none when the deadline passes first (the
// probe is then cancelled).
asio::awaitable<std::optional<RegionConfig>> timed_probe(
    std::function<asio::awaitable<std::optional<RegionConfig>>()> operation,
    std::chrono::milliseconds limit = kProbeLimit);

struct SelectOptions {
  PresetTable presets = presets_for;
  std::chrono::milliseconds probe_limit = kProbeLimit;
};

// The resolution for a market; see the top of this file.
asio::awaitable<RegionConfig> select_for_market(ServiceEnvironment environment, bool cn_market,
                                                std::optional<std::string> cached_origin, ProbeClient client,
                                                ProbeOperation operation, SelectOptions options = {});

// "serviceRegion.cn.<environment name>.base".
std::string cache_key(ServiceEnvironment environment);

// The resolver, filled at most once. Thread-safe: concurrent callers wait for one resolution;
// readers of a filled cell take no lock.
class RegionService {
 public:
  RegionService(network::SettingsStore &store, ServiceEnvironment environment, bool cn_market,
                SelectOptions options = {});

  // Builds the probe client (also when the cell is filled; that makes no request) and returns
  // the resolved configuration, resolving it first on `executor` when needed. Blocks.
  const RegionConfig &initialize(asio::any_io_executor executor, std::string ca_file = {});
  // The same with a given client and probe operation.
  const RegionConfig &initialize_with(asio::any_io_executor executor, ProbeClient client, ProbeOperation operation);

 private:
  asio::awaitable<RegionConfig> resolve(ProbeClient client, ProbeOperation operation);

  network::SettingsStore &store_;
  ServiceEnvironment environment_;
  bool cn_market_;
  SelectOptions options_;
  std::mutex permit_;
  std::atomic<bool> has_value_{false};
  RegionConfig value_;
};

}  // namespace region
