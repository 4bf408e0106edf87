/*
 * Builds the JSON objects and the one shared error that go over the command bridge. Keys come out
 * in the order they are assigned here, and an absent optional becomes an explicit null, so each
 * object has a fixed set of keys.
 */
#include "updates/update_types.h"

namespace updates {

NativeError update_required() { return NativeError::make(codes::kUpdateRequired, messages::kUpdateRequired); }

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json out;
  out["currentVersion"] = current_version;
  out["version"] = version;
  out["publishedAt"] = published_at;
  out["notes"] = notes;
  out["mandatory"] = mandatory;
  out["mandatoryBlocked"] = mandatory_blocked;
  out["target"] = target;
  out["arch"] = arch;
  out["channel"] = channel;
  return out;
}

nlohmann::ordered_json UpdateCheckResult::to_json() const {
  nlohmann::ordered_json out;
  out["update"] = update ? update->to_json() : nlohmann::ordered_json(nullptr);
  out["packageState"] = package_state == PackageState::ready ? "ready" : "missing";
  out["warning"] = warning ? warning->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json DownloadProgress::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["downloadedBytes"] = downloaded_bytes;
  // The number is wrapped explicitly because both branches of the conditional need one common
  // type.
  out["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace updates
