// A KLU numeric factorization and the per-pattern cache entry that names it
// by the exact bytes of the values it was computed from. Holders are shared:
// a factorization lives while any cache entry, held factor or call in flight
// still refers to it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lu/klu_owned.h"

namespace morvane::lu {

struct KluNumericHolder {
  explicit KluNumericHolder(KluNumericPtr owned) : numeric(std::move(owned)) {}
  KluNumericPtr numeric;
};

using KluHolderRef = std::shared_ptr<KluNumericHolder>;

struct KluNumericEntry {
  uint64_t values_hash = 0;
  std::vector<double> values;  // raw Ax, COO order, duplicates not summed
  KluHolderRef holder;
};

}  // namespace morvane::lu
