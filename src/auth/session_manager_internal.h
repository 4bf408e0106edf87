// Shared inside the account-session manager's sources only.
#pragma once

#include <mutex>
#include <utility>

#include "auth/session_manager.h"

namespace auth {

// Runs `body` under `lock`. A broken lock answers `unusable()`; a body that throws breaks the
// lock for the rest of the run, since what it guarded may have been left half done.
template <class Body>
auto AuthSessionManager::locked(GuardedLock &lock, NativeError (*unusable)(), Body &&body) -> decltype(body()) {
  std::lock_guard guard(lock.mutex);
  if (lock.broken) return std::unexpected(unusable());
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    lock.broken = true;
    return std::unexpected(unusable());
  }
}

}  // namespace auth
