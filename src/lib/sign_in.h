// The sign-in bodies joined to this application: the seams of `auth::AuthCommandContext` made
// from the application handle and AppState, and the driver of sign-in callbacks that arrive as
// deep links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "platform/shell.h"
#if QV_HAVE_AUTH_STATE
#include "auth/commands.h"
#endif

namespace lib {

#if QV_HAVE_AUTH_STATE
// Events go to every page through `app`; the browser is the system's; the callback-wait timer
// runs on the run time; bringing forward is the main window's activation. `app` must outlive
// what is made from it (it lives for the whole process).
auth::AuthCommandContext auth_context(platform::App &app, const std::shared_ptr<AppState> &state);
#endif

// Links that arrive while the application runs, and those it was launched with. Each sign-in
// callback among them gets a task of its own on the blocking pool, which drives it (the
// mandatory-update gate is read when that task starts); every other link is ignored without a
// record. Never blocks.
void on_links(platform::App &app, const std::vector<std::string> &links);

}  // namespace lib
