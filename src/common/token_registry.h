// What factor tokens name: token word 0 (an id) -> the engine's value for
// it, until the registry is cleared, when every token issued so far goes
// stale. The registry has a lock of its own, which each engine always takes
// inside its own locks.
//
// Values come in two kinds. Unbounded ones (the float64 calls' factors, the
// Cholesky patterns) stay until clear(). Bounded ones (the extension layer's
// held factors) come in groups, one per call that issues them (a vmapped
// batch is one group): a group counts its items against the capacity, is
// used and evicted as a whole, least recently used first (issuing counts as
// a use), and the newest group always stays, however large. Any bounded item
// can also be erased (freed) on its own. Ids are never reused, so a token
// whose value left never names another value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvane {

// Why a token names nothing.
enum class TokenGone {
  kNeverIssued,  // beyond every id issued, or before the last clear()
  kReleased,     // freed or evicted since the last clear()
};

inline constexpr size_t kDefaultFactorCapacity = 16;

template <typename Value>
class TokenRegistry {
 public:
  // Ids count from `first_id` (an engine whose ids must not meet another
  // engine's starts elsewhere).
  explicit TokenRegistry(int64_t first_id = 1) : next_id_(first_id), first_since_clear_(first_id) {}

  // Names `value` by `id`, an id the engine chose; an id already named keeps
  // its first value. Unbounded.
  void insert(int64_t id, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(id, Entry{std::move(value), groups_.end()});
  }

  // Names `value` by a fresh id: first_id, first_id + 1, ... for the life of the process,
  // never reused, also across clear(). Unbounded.
  int64_t insert_new(Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(value), groups_.end()});
    return id;
  }

  // Names `values` by consecutive fresh ids as one bounded group and returns
  // the first id; older groups beyond the capacity leave, least recently
  // used first. What leaves is destroyed after the lock is released.
  int64_t insert_group(std::vector<Value> values) {
    std::vector<Value> evicted;
    int64_t first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = next_id_;
      if (values.empty()) return first;
      next_id_ += static_cast<int64_t>(values.size());
      groups_.push_back(Group{first, static_cast<int64_t>(values.size()), values.size()});
      auto group = std::prev(groups_.end());
      for (size_t k = 0; k < values.size(); ++k) {
        entries_.emplace(first + static_cast<int64_t>(k), Entry{std::move(values[k]), group});
      }
      bounded_items_ += values.size();
      evict_beyond(capacity_, evicted);
    }
    return first;
  }

  // A copy of what `id` names, if anything; a bounded item's group becomes
  // the most recently used.
  std::optional<Value> find(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.group != groups_.end()) {
      groups_.splice(groups_.end(), groups_, it->second.group);
    }
    return it->second.value;
  }

  // The id of the most recently used bounded item whose value satisfies
  // `pred`, if any; its group becomes the most recently used.
  template <typename Pred>
  std::optional<int64_t> find_id_if(Pred&& pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
      for (int64_t id = group->first; id < group->first + group->count; ++id) {
        auto it = entries_.find(id);
        if (it == entries_.end() || !pred(it->second.value)) continue;
        groups_.splice(groups_.end(), groups_, std::next(group).base());
        return id;
      }
    }
    return std::nullopt;
  }

  // Why `id` names nothing (find() gave nothing).
  TokenGone gone(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return id >= first_since_clear_ && id < next_id_ ? TokenGone::kReleased
                                                     : TokenGone::kNeverIssued;
  }

  // Frees bounded item `id`; false when it names no bounded item (unbounded
  // items leave only with clear()).
  bool erase(int64_t id) {
    std::optional<Value> freed;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.group == groups_.end()) return false;
    auto group = it->second.group;
    freed.emplace(std::move(it->second.value));
    entries_.erase(it);
    --bounded_items_;
    if (--group->live == 0) groups_.erase(group);
    return true;
  }

  // Bounded items held now.
  size_t bounded_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bounded_items_;
  }

  // Sets the capacity of bounded items and evicts down to it now (the most
  // recently used group stays).
  void set_capacity(size_t capacity) {
    std::vector<Value> evicted;
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
    evict_beyond(capacity_, evicted);
  }

  // Of the bounded items with the same key_of(value), keeps the `keep` most
  // recently used (a group's items in id order) and frees the others.
  template <typename KeyOf>
  void keep_per_key(size_t keep, KeyOf&& key_of) {
    std::vector<Value> freed;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_map<decltype(key_of(std::declval<const Value&>())), size_t> seen;
    for (auto group = groups_.rbegin(); group != groups_.rend();) {
      for (int64_t id = group->first; id < group->first + group->count; ++id) {
        auto it = entries_.find(id);
        if (it == entries_.end() || ++seen[key_of(it->second.value)] <= keep) continue;
        freed.push_back(std::move(it->second.value));
        entries_.erase(it);
        --bounded_items_;
        --group->live;
      }
      if (group->live == 0) {
        group = std::make_reverse_iterator(groups_.erase(std::next(group).base()));
      } else {
        ++group;
      }
    }
  }

  size_t capacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
  }

  void clear() {
    std::unordered_map<int64_t, Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(entries_);
    groups_.clear();
    bounded_items_ = 0;
    first_since_clear_ = next_id_;
  }

 private:
  struct Group {
    int64_t first;  // ids first .. first + count - 1, those not erased
    int64_t count;
    size_t live;
  };
  using GroupList = std::list<Group>;
  struct Entry {
    Value value;
    typename GroupList::iterator group;  // groups_.end() when unbounded
  };

  // Caller holds mutex_; what leaves is moved to `out`.
  void evict_beyond(size_t capacity, std::vector<Value>& out) {
    while (bounded_items_ > capacity && groups_.size() > 1) {
      const Group oldest = groups_.front();
      for (int64_t id = oldest.first; id < oldest.first + oldest.count; ++id) {
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        out.push_back(std::move(it->second.value));
        entries_.erase(it);
      }
      bounded_items_ -= oldest.live;
      groups_.pop_front();
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<int64_t, Entry> entries_;
  GroupList groups_;  // least recently used first
  size_t bounded_items_ = 0;
  size_t capacity_ = kDefaultFactorCapacity;
  int64_t next_id_;
  int64_t first_since_clear_;
};

}  // namespace morvane
