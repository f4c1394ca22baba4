#include "cholesky/pattern_selinv.h"

#include "cholesky/factor_selinv.h"
#include "common/scalar.h"

namespace morvane::chol {

namespace {

template <typename T>
Status invert(CholPattern& p, const cholmod_factor* F) {
  return invert_on_structure<T>(F, p.ai_copy.data(), p.aj_copy.data(), p.nnz(), p.selinv_state);
}

}  // namespace

template <typename T>
Status inverse_at_entries(CholPattern& p, const cholmod_factor* F, T* zx) {
  Status s = invert<T>(p, F);
  if (s.ok()) read_selected_entries<T>(p.selinv_state, zx);
  return s;
}

template <typename T>
Status inverse_diagonal(CholPattern& p, const cholmod_factor* F, double* diag) {
  Status s = invert<T>(p, F);
  if (s.ok()) read_inverse_diagonal<T>(p.selinv_state, F, diag);
  return s;
}

template Status inverse_at_entries<double>(CholPattern&, const cholmod_factor*, double*);
template Status inverse_at_entries<complex128>(CholPattern&, const cholmod_factor*,
                                               complex128*);
template Status inverse_diagonal<double>(CholPattern&, const cholmod_factor*, double*);
template Status inverse_diagonal<complex128>(CholPattern&, const cholmod_factor*, double*);

}  // namespace morvane::chol
