// chol_selinv_tangent: the forward-mode derivative of the selected inverse,
// dZ = -(A^-1 dA A^-1) at A's entries, per value set and tangent, from the
// factorization of the values (reused when they repeat) and the selected
// inverse on it (computed once for a run of items with the same values, as
// jax.jacfwd's directions arrive). Real matrices only.
#include <vector>

#include "cholesky/factor_selinv.h"
#include "cholesky/selinv_tangent.h"
#include "cholesky_ext_calls/calls.h"

namespace morvane::chol_ext {

namespace {

std::optional<ffi::Error> check_tangent(const AnyBuffer& ax, const AnyBuffer& dax) {
  auto type = value_type(dax.element_type());
  bool same = type && !type->complex && rank_of(dax) == rank_of(ax);
  for (int64_t a = 0; same && a < rank_of(ax); ++a) same = dim(dax, a) == dim(ax, a);
  if (same) return std::nullopt;
  return invalid_argument("morvane: dAx must be real (float32 or float64) with the shape of Ax");
}

}  // namespace

ffi::Error chol_selinv_tangent(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer dax,
                               AnyResult dzx, int64_t n, int64_t mirrored) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  if (m.type.complex) {
    return invalid_argument(
        "morvane: the selected inverse's derivative takes real matrices (Ax float32 or float64)");
  }
  if (auto err = check_tangent(ax, dax)) return std::move(*err);
  if (mirrored != 0 && mirrored != 1) return invalid_argument("morvane: mirrored must be 0 or 1");
  if (auto err = check_value_result("dZx", dzx, false, m.batch * m.nnz)) return std::move(*err);
  std::vector<double> ax_wide, dax_wide;
  const double* values = widened(ax, ax_wide);
  const double* tangents = widened(dax, dax_wide);
  ResultDoubles out(dzx);
  int64_t inverted_version = -1;
  Status s = for_each_factorized<double>(
      coo_index(ai, aj, m.nnz, n), m, values,
      [&](chol::CholPattern& p, int64_t k) {
        if (p.numeric_version != inverted_version) {
          Status inv = chol::invert_on_structure<double>(p.L.get(), p.ai_copy.data(),
                                                         p.aj_copy.data(), p.nnz(),
                                                         p.selinv_state);
          if (!inv.ok()) return inv;
          inverted_version = p.numeric_version;
        }
        return chol::selected_inverse_tangent(p.L.get(), p.selinv_state, p.ai_copy.data(),
                                              p.aj_copy.data(), tangents + k * m.nnz,
                                              mirrored != 0, p.selinv_tangent,
                                              out.data() + k * m.nnz);
      },
      m.nnz == 0);
  out.finish(m.batch * m.nnz);
  return to_ffi_error(std::move(s));
}

}  // namespace morvane::chol_ext
