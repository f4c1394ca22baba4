// selinv_f64: entries of A^-1 at the matrix's own COO positions.
#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/selinv.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

using chol::kPrefix;

Status selinv_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result zx, int64_t n) {
  const int64_t nnz = element_count(ai);
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "Zx", zx, nnz));

  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p =
      chol::acquire(coo_index(ai, aj, n), ax.typed_data());
  if (!p.ok()) return p.status();
  return chol::selected_inverse(**p, nnz, zx->typed_data());
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(selinv_f64, chol_calls::selinv_f64,
                     coo_to_f64(), chol::kPrefix)
