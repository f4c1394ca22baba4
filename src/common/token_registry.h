// What factor tokens name: token word 0 (an id) -> the engine's value for
// it, until the registry is cleared, when every token issued so far goes
// stale. The registry has a lock of its own, which each engine always takes
// inside its own locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morvane {

template <typename Value>
class TokenRegistry {
 public:
  // Names `value` by `id`, an id the engine chose; an id already named keeps
  // its first value.
  void insert(int64_t id, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(id, std::move(value));
  }

  // Names `value` by a fresh id: 1, 2, 3, ... for the life of the process,
  // never reused, also across clear().
  int64_t insert_new(Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = next_id_++;
    entries_.emplace(id, std::move(value));
    return id;
  }

  // A copy of what `id` names, if anything.
  std::optional<Value> find(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, Value> entries_;
  int64_t next_id_ = 1;
};

}  // namespace morvane
