// Internal: lets the tests of one process run the once-per-process exit hand-shake again.
#pragma once

#include <chrono>
#include <cstdint>

namespace diagnostics::testing {

// Back to "no hand-shake yet", no acknowledgement, and the given acknowledgement wait.
void reset_exit_state(std::chrono::milliseconds ack_wait = std::chrono::milliseconds(1500));
std::uint8_t exit_phase_value();

}  // namespace diagnostics::testing
