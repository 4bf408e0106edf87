// Reading the web interface's log records from the command's JSON arguments. The checks of a
// batch itself (limits, entry rules, all or nothing) are Diagnostics::append.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/session_log.h"

namespace diagnostics {

inline constexpr std::size_t kMaxBatchEntries = 1024;
inline constexpr std::size_t kMaxBatchBytes = 262'144;
inline constexpr std::size_t kMaxEntryBytes = 8192;
inline constexpr std::size_t kMaxNameBytes = 128;

// One entry as an object of the eight members (timestamp, level, source, module and event
// required; sessionId, operationId (text or null) and metadata optional) or as an array of up
// to eight values in that order. Unknown members, wrong types or an unknown level: nullopt.
std::optional<Entry> entry_from_json(const nlohmann::json &value);
// A list of such entries; nullopt when the value is not an array or any entry is unreadable.
std::optional<std::vector<Entry>> entries_from_json(const nlohmann::json &value);
// The list under `key` of a command's payload text, read as above. An entry object that gives a
// member twice is unreadable too, which only the text shows: a parsed value keeps the last one.
std::optional<std::vector<Entry>> entries_from_payload(std::string_view payload_json, std::string_view key);

}  // namespace diagnostics
