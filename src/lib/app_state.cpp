#include "lib/app_state.h"

#include "diagnostics/operation.h"
#if QV_HAVE_NETWORK
#include "network/network_settings.h"
#include "network/settings_store.h"
#endif
#if QV_HAVE_REGION
#include "region/region_service.h"
#endif

namespace lib {

#if QV_HAVE_NETWORK
Result<std::shared_ptr<AppState>> AppState::make(std::filesystem::path data_dir, asio::any_io_executor executor) {
  return make_with(std::move(data_dir), std::move(executor), network::ignore_proxy());
}

Result<std::shared_ptr<AppState>> AppState::make_with(std::filesystem::path data_dir,
                                                      [[maybe_unused]] asio::any_io_executor executor,
                                                      network::ProxyBypass &cell) {
#else
Result<std::shared_ptr<AppState>> AppState::make(std::filesystem::path data_dir,
                                                 [[maybe_unused]] asio::any_io_executor executor) {
#endif
  auto store = std::make_shared<storage::StorageManager>(std::move(data_dir));
#if QV_HAVE_NETWORK
  network::SettingsOf<storage::StorageManager> settings(*store);
  if (auto ready = diagnostics::startup_step("network.initialize", [&] { return network::initialize(settings, cell); });
      !ready) {
    return std::unexpected(ready.error());
  }
#endif
#if QV_HAVE_REGION && QV_HAVE_UPDATES
  // The build fixes the environment "production" and the global market: the preset is taken
  // without a request.
  region::RegionService service(settings, region::ServiceEnvironment::production, false);
  auto resolved = diagnostics::startup_step(
      "region.initialize", [&]() -> Result<region::RegionConfig> { return service.initialize(executor); });
  if (!resolved) return std::unexpected(resolved.error());
  return std::make_shared<AppState>(std::move(store), std::move(*resolved));
#else
  return std::make_shared<AppState>(std::move(store));
#endif
}

void AppState::invalidate_api_session(platform::App &app) { (void)app.emit(kApiSessionChangedEvent, "null"); }

VoidResult prepare_for_update_inner(AppState &state) {
#if QV_HAVE_UPDATES
  auto trace = updates::UpdateOperationLog::start("prepare_for_update");
  auto result = state.storage->mark_clean_shutdown();
  trace.finish(result);
  return result;
#else
  return state.storage->mark_clean_shutdown();
#endif
}

}  // namespace lib
