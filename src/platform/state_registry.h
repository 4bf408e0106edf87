// Managed state: one shared object per type, registered once and looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

// Thread safety: every member may be called from any thread.
class StateRegistry {
 public:
  // Registers `value` as the state of type T. The first registration wins: returns false, and
  // keeps the earlier object, when a T is already registered. Requires a non-null value.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::type_index(typeid(T)));
    if (found == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // Drops every registered object. The app calls it on the way out, after its run time has
  // stopped and before the run time's context goes, since managed objects may own sockets and
  // timers of that context.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace platform
