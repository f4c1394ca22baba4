/*
 * Computes the inverse on the structure of a caller-supplied factor, then copies out either the
 * values at the pattern's entries or the diagonal. Both public templates hand a small reader to
 * invert, which borrows a SelinvState, runs invert_on_structure on it and calls the reader on
 * success.
 */
#include "cholesky/pattern_selinv.h"

#include "cholesky/factor_selinv.h"
#include "common/scalar.h"

#include <memory>

namespace morvane::chol {

namespace {

// Inverts with working blocks of the call's own, borrowed from the pattern
// (preferring blocks whose plan is already made), and reads the result.
template <typename T, typename Read>
Status invert(CholPattern& p, const cholmod_factor* F, Read&& read) {
  MORVANE_ASSIGN_OR_RETURN(
      auto state, p.selinv_states.lend([](const SelinvState& st) { return st.plan.built; },
                                       []() -> StatusOr<std::unique_ptr<SelinvState>> {
                                         return std::make_unique<SelinvState>();
                                       }));
  Status s = invert_on_structure<T>(F, p.ai_copy.data(), p.aj_copy.data(), p.nnz(), *state);
  // The reader needs the blocks just filled, so it runs while the state is still borrowed. After a
  // failed inversion it is skipped, and zx or diag keeps its old contents.
  if (s.ok()) read(*state);
  return s;
}

}  // namespace

template <typename T>
Status inverse_at_entries(CholPattern& p, const cholmod_factor* F, T* zx) {
  return invert<T>(p, F, [&](const SelinvState& st) { read_selected_entries<T>(st, zx); });
}

template <typename T>
Status inverse_diagonal(CholPattern& p, const cholmod_factor* F, double* diag) {
  return invert<T>(p, F, [&](const SelinvState& st) { read_inverse_diagonal<T>(st, F, diag); });
}

template Status inverse_at_entries<double>(CholPattern&, const cholmod_factor*, double*);
template Status inverse_at_entries<complex128>(CholPattern&, const cholmod_factor*,
                                               complex128*);
template Status inverse_diagonal<double>(CholPattern&, const cholmod_factor*, double*);
template Status inverse_diagonal<complex128>(CholPattern&, const cholmod_factor*, double*);

}  // namespace morvane::chol
