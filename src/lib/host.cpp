/*
 * Fills the table of callbacks through which the session log reaches the window shell, and links a
 * recorder into the shell's panic hook. The shell callbacks hold `app` by reference and look
 * things up when they are called. The shell's error texts are dropped on the way: a failure
 * arrives as no value, false or an empty answer.
 */
#include "lib/host.h"

#include <future>

#include "platform/panic.h"

#if QV_HAVE_AUTH
#include "auth/device_metadata.h"
#endif

namespace lib {

diagnostics::Host make_diagnostics_host(platform::App &app) {
  diagnostics::Host host;
  host.log_directory = [&app]() -> std::optional<std::filesystem::path> {
    auto directory = app.app_log_dir();
    if (!directory) return std::nullopt;
    return *directory;
  };
#if QV_HAVE_AUTH
  host.os_version = [] { return auth::os_version(); };
#endif
  host.emit = [&app](std::string_view event, const nlohmann::json &payload) {
    // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
    // handler would throw out of the callback.
    return app.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).has_value();
  };
  host.request_exit = [&app](std::int32_t code) { app.request_exit(code); };
  host.save_dialog = [&app](const diagnostics::SaveDialogRequest &request) -> diagnostics::SaveAnswer {
    // The wait on `chosen` would block the main thread, so a call from there gets the same empty
    // answer as a dismissed dialog.
    if (app.is_main_thread()) return std::monostate{};
    // A promise can only be moved; sharing it keeps the callback copyable.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto chosen = answer->get_future();
    platform::SaveDialogOptions options;
    options.default_name = request.default_file_name;
    options.filters.push_back({request.filter_name, {request.filter_extension}});
    app.save_file_dialog(std::move(options),
                         [answer](std::optional<std::filesystem::path> path) { answer->set_value(std::move(path)); });
    auto path = chosen.get();
    if (!path) return std::monostate{};
    return diagnostics::SavePath{std::move(*path)};
  };
  host.open_path = [&app](const std::string &path) { return app.open_path(path).has_value(); };
  host.chain_panic_hook = chain_panic_hook;
  return host;
}

void chain_panic_hook(std::function<void(std::uint_least32_t line)> record) {
  // `previous` is filled just after the new hook is in place; a panic in that instant would only
  // miss the earlier hook's report, never the record.
  auto previous = std::make_shared<platform::PanicHook>();
  *previous =
      platform::take_panic_hook_and_install([previous, record = std::move(record)](const platform::PanicInfo &info) {
        record(info.location.line());
        if (*previous) (*previous)(info);
      });
}

}  // namespace lib
