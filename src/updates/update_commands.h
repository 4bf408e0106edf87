// The bodies of the commands `check_update`, `download_update` and `install_update`, with their
// operation records. Blocking: the dispatcher runs them on the async run time's blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/native_error.h"
#include "updates/update_manager.h"

namespace updates {

// `check_update`: the check against the account service's `base_url` in `language` ("en" when
// absent). While the mandatory flag is set afterwards, whatever the outcome (UPDATE_BUSY too),
// `invalidate_api_session` is called once.
Result<UpdateCheckResult> check_update(UpdateManager &manager, std::string_view base_url,
                                       const std::optional<std::string> &operation_id,
                                       const std::optional<std::string> &language,
                                       const std::function<void()> &invalidate_api_session);

// `download_update`: downloads and verifies the checked release's package.
VoidResult download_update(UpdateManager &manager, const UpdateHost &host,
                           const std::optional<std::string> &operation_id);

// `install_update`: installs it and asks for a restart. On failure `mark_session_active` sets
// the store's session marker again (its own failure is ignored).
VoidResult install_update(UpdateManager &manager, const UpdateHost &host,
                          const std::optional<std::string> &operation_id,
                          const std::function<VoidResult()> &mark_session_active);

}  // namespace updates
