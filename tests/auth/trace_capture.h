// Collects the sign-in trace records written while it lives (test helper).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/trace.h"

namespace auth_test {

struct TraceRecord {
  diagnostics::Level level;
  std::string event;
  nlohmann::json metadata;
};

class TraceCapture {
 public:
  TraceCapture() {
    auth::set_auth_event_observer([this](diagnostics::Level level, std::string_view event, const nlohmann::json &m) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(event), m});
    });
  }
  ~TraceCapture() { auth::set_auth_event_observer(nullptr); }

  std::vector<TraceRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<TraceRecord> named(std::string_view event) const {
    std::vector<TraceRecord> out;
    for (auto &record : records()) {
      if (record.event == event) out.push_back(record);
    }
    return out;
  }
  // Every record as one text, to look for secrets that must never be written.
  std::string all_text() const {
    std::string text;
    for (auto &record : records()) text += record.event + " " + record.metadata.dump() + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TraceRecord> records_;
};

}  // namespace auth_test
