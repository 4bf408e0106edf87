// The exit-time hand-shake with the page: the first exit request is held while the page sends
// its last log batch ("quorvel://diagnostic-flush" → `finish_diagnostic_shutdown`), at most
// 1.5 s, then the native log is flushed (at most 2 s) and the exit is requested again.
// Thread safety: all three functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics/host.h"

namespace diagnostics {

inline constexpr std::string_view kDiagnosticFlushEvent = "quorvel://diagnostic-flush";

// True when the caller must prevent this exit (the hand-shake requests exit again by itself
// through `host.request_exit`), false when the exit may go ahead.
bool defer_exit(const Host &host, std::optional<std::int32_t> code);

// The page has handed over its last batch. Does nothing before any hand-shake or front-end flush.
void finish_diagnostic_shutdown();

// Asks the page for its last batch, waits at most 1.5 s for the answer, then flushes the
// native log (at most 2 s). Blocks the caller; does not touch the exit hand-shake.
void flush_frontend(const Host &host);

}  // namespace diagnostics
