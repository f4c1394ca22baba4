#include "lu/engine_guard.h"
#include "lu_calls/call_steps.h"

#include <cstdint>

#include "lu/lu_determinant.h"
#include "lu/lu_solve.h"

namespace morvane::lu_calls {

namespace {

// These calls compute in float64 only; a complex factorization held for the
// extension calls is not theirs to use.
StatusOr<lu::HeldFactor> resolve_token(const int64_t* token) {
  StatusOr<lu::HeldFactor> held = lu::lookup_lu_token(token);
  if (!held.ok()) return held;
  if (held->failed()) return kPrefix.invalid("factor token names a failed factorization");
  if (held->holder->complex()) return kPrefix.invalid("factor token names a complex factorization");
  if (held->holder->engine() != lu::Engine::kKlu) {
    return kPrefix.invalid("factor token names a UMFPACK factorization");
  }
  return held;
}

// A value that is not finite is never written: the matrix is singular.
Status write_logdet(const klu_numeric* numeric, int64_t n, double* out) {
  StatusOr<double> v = lu::lu_logabsdet<double>(numeric, n);
  if (!v.ok()) return v.status();
  *out = *v;
  return Status::Ok();
}

lu::Trans as_trans(bool trans) { return trans ? lu::Trans::kTranspose : lu::Trans::kNone; }

}  // namespace

StatusOr<lu::LuPatternRef> find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t n) {
  return lu::get_lu_pattern(coo_index(ai, aj, n));
}

StatusOr<lu::NumericRef> factorize(lu::LuPattern& p, const double* ax) {
  lu::NumericPolicy policy;
  // These calls have always named KLU's status when klu_factor finds the
  // matrix singular; a pattern too sparse to reach KLU is simply singular.
  policy.klu_status_when_singular = true;
  return lu::get_lu_numeric(p, ax, policy);
}

Status factor_and_solve(lu::LuPattern& p, const double* ax, bool trans, const double* b,
                        const RhsShape& shape, double* x) {
  StatusOr<lu::NumericRef> holder = factorize(p, ax);
  if (!holder.ok()) return holder.status();
  return lu::lu_solve_rhs(p, **holder, as_trans(trans), b, shape.n, shape.nrhs, x);
}

Status factor_and_logdet(lu::LuPattern& p, const double* ax, double* out) {
  StatusOr<lu::NumericRef> holder = factorize(p, ax);
  if (!holder.ok()) return holder.status();
  return write_logdet((*holder)->klu(), p.n, out);
}

Status solve_with_token(const int64_t* token, bool trans, const double* b,
                        const RhsShape& shape, double* x) {
  StatusOr<lu::HeldFactor> held = resolve_token(token);
  if (!held.ok()) return held.status();
  MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, shape.n, held->pattern->n, /*at_most=*/true));
  return lu::lu_solve_rhs(*held->pattern, *held->holder, as_trans(trans), b, shape.n,
                          shape.nrhs, x);
}

Status logdet_with_token(const int64_t* token, double* out) {
  StatusOr<lu::HeldFactor> held = resolve_token(token);
  if (!held.ok()) return held.status();
  return write_logdet(held->holder->klu(), held->pattern->n, out);
}

}  // namespace morvane::lu_calls
