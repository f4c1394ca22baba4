// The records of the distinct sparsity patterns an engine has seen, keyed by
// the hash of their indices (pattern_key); records with the same hash are
// told apart by comparing their indices. Records are only ever added until
// the cache is cleared, so a record found once stays where it is. The last
// one found is tried first: a loop presents the same pattern call after
// call, and comparing its indices costs less than hashing them.
//
// Ref owns or shares a record (std::unique_ptr, std::shared_ptr). Not
// synchronised: each engine guards its cache with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "common/coo_structure.h"
#include "common/fnv1a.h"
#include "common/status.h"

namespace morvane {

template <typename Ref>
class PatternCache {
 public:
  // The record of these indices, found by matches(record), or else the one
  // build() makes (a StatusOr<Ref>), cached; a failed build caches nothing.
  template <typename Matches, typename Build>
  StatusOr<Ref*> find_or_build(const CooIndex& coo, Matches&& matches, Build&& build) {
    if (last_ != nullptr && matches(**last_)) return last_;
    const uint64_t key = pattern_key(coo.n, coo.ai, coo.aj, static_cast<size_t>(coo.nnz));
    auto [first, end] = records_.equal_range(key);
    for (auto it = first; it != end; ++it) {
      if (matches(*it->second)) return last_ = &it->second;
    }
    MORVANE_ASSIGN_OR_RETURN(Ref built, build());
    return last_ = &records_.emplace(key, std::move(built))->second;
  }

  size_t size() const { return records_.size(); }

  template <typename F>
  void for_each(F&& f) {
    for (auto& entry : records_) f(*entry.second);
  }

  // Hands every record to retire(Ref&) and empties the cache.
  template <typename Retire>
  void clear(Retire&& retire) {
    last_ = nullptr;
    for (auto& entry : records_) retire(entry.second);
    records_.clear();
  }

 private:
  // Elements of an unordered container keep their addresses until erased.
  std::unordered_multimap<uint64_t, Ref> records_;
  Ref* last_ = nullptr;
};

}  // namespace morvane
