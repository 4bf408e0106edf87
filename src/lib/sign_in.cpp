/*
 * Connects the sign-in driver to the application: on_links picks the sign-in callbacks out of
 * incoming links and starts a task for each, which drives it with a context from auth_context.
 * Built without QV_HAVE_AUTH_STATE, on_links does nothing.
 */
#include "lib/sign_in.h"

#include <utility>

#if QV_HAVE_DESKTOP_WINDOW
#include "desktop_window/reveal.h"
#endif

namespace lib {

#if QV_HAVE_AUTH_STATE
auth::AuthCommandContext auth_context(platform::App &app, const std::shared_ptr<AppState> &state) {
  auth::AuthCommandContext context;
  context.manager = state->auth;
#if QV_HAVE_UPDATES
  // Asks the update manager at each call, so a block that begins after the context was made is
  // still seen.
  context.mandatory_blocked = [state] { return state->updates.mandatory_blocked(); };
#endif
  context.emit = [&app](std::string_view event, const nlohmann::ordered_json &payload) {
    (void)app.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  context.open_browser = [&app](std::string_view url) { return app.open_url(url).has_value(); };
  context.scheduler = [&app](std::chrono::milliseconds delay, std::function<void()> task) {
    app.runtime().after(delay, std::move(task));
  };
#if QV_HAVE_DESKTOP_WINDOW
  context.bring_forward = [&app] { desktop_window::activate(app); };
#endif
  return context;
}

namespace {

void process_auth_callback(platform::App &app, std::string link) {
  // The driver reports a failed exchange itself; nobody waits for this task.
  (void)app.runtime().spawn_blocking([&app, link = std::move(link)] {
    // Looked up when the task runs, not when the link arrives; without AppState or a sign-in
    // manager the link is dropped.
    auto state = app.state().get<AppState>();
    if (!state || !state->auth) return;
    (void)auth::drive_callback(auth_context(app, state), link);
  });
}

}  // namespace

void on_links(platform::App &app, const std::vector<std::string> &links) {
  for (const auto &link : links) {
    if (auto text = auth::auth_callback_text(link)) process_auth_callback(app, std::move(*text));
  }
}
#else
void on_links(platform::App &, const std::vector<std::string> &) {}
#endif

}  // namespace lib
