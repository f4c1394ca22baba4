// selinv_f64: entries of A^-1 at the matrix's own COO positions.
#include "cholesky/engine_ops.h"
#include "cholesky/selinv.h"
#include "cholesky/engine_guard.h"
#include "cholesky/prefix.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

ffi::Error selinv_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result zx,
                      int64_t n) {
  const int64_t nnz = element_count(ai);
  if (!same_lengths(ai, aj, ax)) {
    return invalid_argument("morvane: Ai, Aj, Ax must have the same length");
  }
  if (auto err = check_result(chol::kPrefix, "Zx", zx, nnz)) return std::move(*err);

  chol::EngineGuard guard;
  chol::CholPattern* p = nullptr;
  Status s = chol::acquire({ai.typed_data(), aj.typed_data(), nnz, n}, ax.typed_data(), p);
  if (s.ok()) s = chol::selected_inverse(*p, nnz, zx->typed_data());
  return to_ffi_error(std::move(s));
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(selinv_f64, chol_calls::selinv_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"),
                     chol::kPrefix)
