#include "lu/lu_analysis.h"

#include <string>

#include "lu/lu_pattern.h"

namespace morvane::lu {

Status analyse_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz, int64_t n,
                       PatternAnalysis& out) {
  std::string error;
  LuPatternRef p = get_lu_pattern(ai, aj, nnz, n, error);
  if (!p) return Status::Invalid(std::move(error));
  out = PatternAnalysis{};
  out.n = n;
  out.nnz = nnz;
  out.auto_engine = p->auto_engine;
  if (const klu_symbolic* s = p->symbolic.get()) {
    out.nblocks = s->nblocks;
    out.maxblock = s->maxblock;
    out.lnz = s->lnz;
    out.unz = s->unz;
    out.est_flops = s->est_flops;
  }
  return Status::Ok();
}

}  // namespace morvane::lu
