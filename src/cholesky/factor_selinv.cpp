#include "cholesky/factor_selinv.h"

#include <complex>

#include "cholesky/prefix.h"
#include "cholesky/selinv_sweeps.h"
#include "common/scalar.h"

namespace morvane::chol {

namespace {

template <typename T>
bool matches_xtype(const cholmod_factor* L) {
  return L->xtype == (is_complex_v<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL) &&
         L->dtype == CHOLMOD_DOUBLE;
}

}  // namespace

template <typename T>
Status invert_on_structure(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                           int64_t nnz, SelinvState& st) {
  if (!matches_xtype<T>(L)) {
    return kPrefix.internal("factor values do not match the selected inverse's type");
  }
  Status s = prepare_selinv_plan(L, ai, aj, nnz, st.plan);
  if (!s.ok()) return s;
  size_selinv_blocks<T>(st.plan, st.blocks);
  return L->is_super ? supernodal_sweep<T>(L, st.plan, st.blocks)
                     : simplicial_sweep<T>(L, st.plan, st.blocks);
}

template <typename T>
void read_selected_entries(const SelinvState& st, T* out) {
  const T* z = values_of<T>(st.blocks.z);
  const std::vector<int64_t>& code = st.plan.entry_code;
  for (size_t e = 0; e < code.size(); ++e) {
    const int64_t c = code[e];
    if (c < 0) {
      out[e] = T(0.0);
    } else {
      const T v = z[c >> 1];
      out[e] = (c & 1) ? conj_of(v) : v;
    }
  }
}

template <typename T>
void read_inverse_diagonal(const SelinvState& st, const cholmod_factor* L, double* out) {
  const T* z = values_of<T>(st.blocks.z);
  const auto* perm = static_cast<const int32_t*>(L->Perm);
  for (size_t c = 0; c < L->n; ++c) out[perm[c]] = real_part(z[st.plan.diag_offset[c]]);
}

template Status invert_on_structure<double>(const cholmod_factor*, const int32_t*,
                                            const int32_t*, int64_t, SelinvState&);
template Status invert_on_structure<std::complex<double>>(const cholmod_factor*,
                                                          const int32_t*, const int32_t*,
                                                          int64_t, SelinvState&);
template void read_selected_entries<double>(const SelinvState&, double*);
template void read_selected_entries<std::complex<double>>(const SelinvState&,
                                                          std::complex<double>*);
template void read_inverse_diagonal<double>(const SelinvState&, const cholmod_factor*,
                                            double*);
template void read_inverse_diagonal<std::complex<double>>(const SelinvState&,
                                                          const cholmod_factor*, double*);

}  // namespace morvane::chol
