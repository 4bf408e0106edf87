#include "lib/app_state.h"

#include "diagnostics/operation.h"
#include "diagnostics/session_log.h"
#if QV_HAVE_NETWORK
#include "network/network_settings.h"
#include "network/settings_store.h"
#endif
#if QV_HAVE_REGION
#include "region/region_service.h"
#endif
#if QV_HAVE_AUTH_STATE
#include "auth/http_transport.h"
#include "credentials/credential_vault.h"
#endif

namespace lib {

namespace {

#if QV_HAVE_AUTH_STATE
std::shared_ptr<auth::AuthSessionManager> make_auth(std::shared_ptr<storage::StorageManager> store,
                                                    const std::filesystem::path &data_dir,
                                                    const region::RegionConfig &region, AuthServices services) {
  auto secrets = services.secrets ? std::move(services.secrets) : credentials::make_secret_service_store();
  auto vault = std::make_shared<credentials::FileCredentialVault>(data_dir, std::move(secrets));
  std::shared_ptr<auth::AuthTransport> transport =
      services.transport ? std::move(services.transport) : std::make_shared<auth::HttpAuthTransport>();
  auto config = services.config ? std::move(*services.config) : auth::AuthConfig::from_region(region);
  return std::make_shared<auth::AuthSessionManager>(std::move(store), std::move(vault), std::move(transport),
                                                    std::move(config));
}
#endif

}  // namespace

#if QV_HAVE_NETWORK
Result<std::shared_ptr<AppState>> AppState::make(std::filesystem::path data_dir, asio::any_io_executor executor) {
  return make_with(std::move(data_dir), std::move(executor), network::ignore_proxy());
}

#if QV_HAVE_AUTH_STATE
Result<std::shared_ptr<AppState>> AppState::make_with(std::filesystem::path data_dir, asio::any_io_executor executor,
                                                      network::ProxyBypass &cell) {
  return make_with(std::move(data_dir), std::move(executor), cell, AuthServices{});
}

Result<std::shared_ptr<AppState>> AppState::make_with(std::filesystem::path data_dir,
                                                      [[maybe_unused]] asio::any_io_executor executor,
                                                      network::ProxyBypass &cell,
                                                      [[maybe_unused]] AuthServices services) {
#else
Result<std::shared_ptr<AppState>> AppState::make_with(std::filesystem::path data_dir,
                                                      [[maybe_unused]] asio::any_io_executor executor,
                                                      network::ProxyBypass &cell) {
#endif
#else
Result<std::shared_ptr<AppState>> AppState::make(std::filesystem::path data_dir,
                                                 [[maybe_unused]] asio::any_io_executor executor) {
#endif
  auto store = std::make_shared<storage::StorageManager>(data_dir);
#if QV_HAVE_NETWORK
  network::SettingsOf<storage::StorageManager> settings(*store);
  if (auto ready = diagnostics::startup_step("network.initialize", [&] { return network::initialize(settings, cell); });
      !ready) {
    return std::unexpected(ready.error());
  }
#endif
  // The step above ran the store's bootstrap; a store that came up with a warning (a damaged
  // catalog set aside, a damaged library opened read-only) says so once in the session log.
  if (auto bootstrapped = store->initialize(); bootstrapped && bootstrapped->recovery.warning_code) {
    diagnostics::record(diagnostics::Level::warn, "storage", "storage.recovery.warning", std::nullopt,
                        nlohmann::json{{"warningCode", *bootstrapped->recovery.warning_code},
                                       {"storageMode", models::to_text(bootstrapped->storage_mode)},
                                       {"previousExitUnclean", bootstrapped->recovery.previous_exit_unclean}});
  }
#if QV_HAVE_REGION && QV_HAVE_UPDATES
  // The build fixes the environment "production" and the global market: the preset is taken
  // without a request.
  region::RegionService service(settings, region::ServiceEnvironment::production, false);
  auto resolved = diagnostics::startup_step(
      "region.initialize", [&]() -> Result<region::RegionConfig> { return service.initialize(executor); });
  if (!resolved) return std::unexpected(resolved.error());
#if QV_HAVE_AUTH_STATE
  auto updater = std::move(services.updater);
  auto manager = make_auth(store, data_dir, *resolved, std::move(services));
  return std::make_shared<AppState>(std::move(store), std::move(manager), std::move(*resolved), std::move(updater));
#else
  return std::make_shared<AppState>(std::move(store), std::move(*resolved));
#endif
#else
  return std::make_shared<AppState>(std::move(store));
#endif
}

void AppState::invalidate_api_session(platform::App &app) {
  const auto emit = [&app](std::string_view event) { (void)app.emit(event, "null"); };
#if QV_HAVE_AUTH_STATE
  if (auth) {
    auth->invalidate_api_session(emit);
    return;
  }
#endif
  emit(kApiSessionChangedEvent);
}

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
