#include "lu/engine_choice.h"

#include <algorithm>

namespace morvane::lu {

Engine choose_engine(const klu_symbolic& s, int64_t nnz) {
  const double per_entry = s.est_flops / static_cast<double>(std::max<int64_t>(nnz, 1));
  if (s.maxblock >= kUmfpackMinBlock && per_entry > kUmfpackFlopsPerEntry) return Engine::kUmfpack;
  return Engine::kKlu;
}

Engine choose_engine_weak(const klu_symbolic& s, int64_t nnz) {
  const double per_entry = s.est_flops / static_cast<double>(std::max<int64_t>(nnz, 1));
  if (s.maxblock >= kUmfpackMinBlock && per_entry > kWeakUmfpackFlopsPerEntry) {
    return Engine::kUmfpack;
  }
  return Engine::kKlu;
}

}  // namespace morvane::lu
