/*
 * Turns the web interface's log records from JSON into entries and admits them to the log's queue
 * in whole batches. The payload reader checks the raw text for repeated members, then hands the
 * parsed list to the entry readers, which check only shape and types. Diagnostics::append applies
 * the limits and the content rules before it touches the shared queue, so one bad entry refuses
 * the batch.
 */
#include "diagnostics/batch.h"

#include <array>
#include <span>
#include <variant>

#include "diagnostics/export.h"
#include "diagnostics/shared.h"
#include "support/clock.h"
#include "support/json_members.h"
#include "support/uuid.h"

namespace diagnostics {
namespace {

// The order matters: an index here picks the case in read_member and the place in the array form,
// and the first five are the required members.
constexpr std::array<std::string_view, 8> kMembers{"timestamp", "level",     "source",      "module",
                                                   "event",     "sessionId", "operationId", "metadata"};

bool read_member(Entry &entry, std::size_t index, const nlohmann::json &value) {
  auto text = [&](std::string &target) {
    if (!value.is_string()) return false;
    target = value.get<std::string>();
    return true;
  };
  switch (index) {
    case 0:
      return text(entry.timestamp);
    case 1: {
      if (!value.is_string()) return false;
      auto level = parse_level(value.get_ref<const std::string &>());
      if (!level) return false;
      entry.level = *level;
      return true;
    }
    case 2:
      return text(entry.source);
    case 3:
      return text(entry.module);
    case 4:
      return text(entry.event);
    case 5:
      return text(entry.session_id);
    case 6:
      // Null leaves the id unset, which lets the array form give metadata without an operation id.
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      entry.operation_id = value.get<std::string>();
      return true;
    case 7:
      entry.metadata = value;
      return true;
  }
  return false;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    // Plain ASCII ranges, so the result does not depend on the locale.
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool valid_entry(const Entry &entry) {
  if (entry.source != "frontend") return false;
  if (!valid_name(entry.module) || !valid_name(entry.event)) return false;
  if (entry.operation_id && !support::is_uuid(*entry.operation_id)) return false;
  if (!support::is_rfc3339(entry.timestamp)) return false;
  try {
    // The limit applies to the serialised entry, member names and escapes included; an entry that
    // cannot be serialised is invalid.
    return entry.serialize().size() <= kMaxEntryBytes;
  } catch (...) {
    return false;
  }
}

// Only the pointer is passed on, so the code must be a null-terminated string.
std::unexpected<NativeError> log_error(std::string_view code) { return fail(code.data(), kLogErrorMessage); }

}  // namespace

std::optional<Entry> entry_from_json(const nlohmann::json &value) {
  Entry entry;
  std::array<bool, 8> seen{};
  if (value.is_array()) {
    // Five values cover the required members; values left off the end keep the defaults of Entry.
    if (value.size() < 5 || value.size() > kMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_member(entry, i, value[i])) return std::nullopt;
    }
    return entry;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t index = 0;
    while (index < kMembers.size() && kMembers[index] != it.key()) ++index;
    if (index == kMembers.size() || seen[index]) return std::nullopt;
    seen[index] = true;
    if (!read_member(entry, index, it.value())) return std::nullopt;
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  return entry;
}

std::optional<std::vector<Entry>> entries_from_json(const nlohmann::json &value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(value.size());
  for (const auto &element : value) {
    auto entry = entry_from_json(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::vector<Entry>> entries_from_payload(std::string_view payload_json, std::string_view key) {
  auto is_entry = [key](std::span<const support::JsonStep> path) {
    // Matches only the direct elements of the list: with the key "entries", the path "entries", 3
    // does, while an object inside that entry's metadata is one step deeper and may repeat names.
    return path.size() == 2 && path[0] == support::JsonStep(std::string(key)) &&
           std::holds_alternative<std::size_t>(path[1]);
  };
  auto read = support::read_written_json(payload_json, is_entry);
  if (!read || !read->value.is_object()) return std::nullopt;
  for (const auto &entry : read->objects) {
    if (support::repeats_any(entry.names)) return std::nullopt;
  }
  auto list = read->value.find(key);
  if (list == read->value.end()) return std::nullopt;
  return entries_from_json(*list);
}

VoidResult Diagnostics::append(std::vector<Entry> entries, std::uint64_t dropped) const {
  // The count is tested first, so an oversized list is not serialised.
  if (entries.size() > kMaxBatchEntries) return log_error(codes::kInvalidBatch);
  try {
    if (serialize_entries(entries).size() > kMaxBatchBytes) return log_error(codes::kInvalidBatch);
  } catch (...) {
    return log_error(codes::kInvalidBatch);
  }
  // Every entry is checked before the first is queued; a refused batch leaves the queue and the
  // drop count as they were.
  for (const auto &entry : entries) {
    if (!valid_entry(entry)) return log_error(codes::kInvalidEntry);
  }
  {
    std::lock_guard lock(shared_->mutex);
    // The given count replaces the earlier one and is not added to it.
    shared_->queue.frontend_dropped = dropped;
  }
  for (auto &entry : entries) enqueue(std::move(entry));
  return {};
}

}  // namespace diagnostics
