#include "lu/lu_analysis.h"

#include "lu/lu_pattern.h"

namespace morvane::lu {

StatusOr<PatternAnalysis> analyse_pattern(const CooIndex& coo) {
  StatusOr<LuPatternRef> p = get_lu_pattern(coo);
  if (!p.ok()) return std::move(p).status();
  PatternAnalysis out;
  out.n = coo.n;
  out.nnz = coo.nnz;
  out.auto_engine = (*p)->auto_engine;
  if (const klu_symbolic* s = (*p)->symbolic.get()) {
    out.nblocks = s->nblocks;
    out.maxblock = s->maxblock;
    out.lnz = s->lnz;
    out.unz = s->unz;
    out.est_flops = s->est_flops;
  }
  return out;
}

}  // namespace morvane::lu
