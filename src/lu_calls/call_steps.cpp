#include "lu_calls/call_steps.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/message.h"
#include "lu/lu_determinant.h"
#include "lu/lu_solve.h"

namespace morvane::lu_calls {

namespace {

// These calls compute in float64 only; a complex factorization held for the
// extension calls is not theirs to use.
Status resolve_token(const int64_t* token, lu::HeldRef& out) {
  std::string error;
  out = lu::lookup_lu_token(token, error);
  if (!out) return Status::Invalid(std::move(error));
  if (out->holder->complex()) {
    return Status::Invalid("morvane(klu): factor token names a complex factorization");
  }
  if (out->holder->engine() != lu::Engine::kKlu) {
    return Status::Invalid("morvane(klu): factor token names a UMFPACK factorization");
  }
  return Status::Ok();
}

Status check_token_rows(int64_t rows, const lu::LuPattern& p) {
  if (rows <= p.n) return Status::Ok();
  return Status::Invalid(numbered(
      numbered("morvane(klu): b has ", rows, " rows but the factor token's matrix has dimension "),
      p.n));
}

// A value that is not finite is never written: the matrix is singular.
Status write_logdet(const klu_numeric* numeric, int64_t n, double* out) {
  double v = lu::lu_logabsdet<double>(numeric, n);
  if (!std::isfinite(v)) return Status::Internal(lu::kSingularMessage);
  *out = v;
  return Status::Ok();
}

lu::Trans as_trans(bool trans) { return trans ? lu::Trans::kTranspose : lu::Trans::kNone; }

}  // namespace

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t n,
                    lu::LuPatternRef& out) {
  std::string error;
  out = lu::get_lu_pattern(ai.typed_data(), aj.typed_data(), element_count(ai), n, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

Status factorize(lu::LuPattern& p, const double* ax, lu::NumericRef& out) {
  Status s = lu::get_lu_numeric(p, ax, lu::NumericPolicy{}, out);
  // These calls have always named KLU's status when klu_factor finds the
  // matrix singular; a pattern too sparse to reach KLU is simply singular.
  if (!s.ok() && s.message() == lu::kSingularMessage && !p.deficient()) {
    return Status::Internal(numbered("morvane(klu): klu_factor failed (status ", KLU_SINGULAR,
                                     "; matrix may be singular)"));
  }
  return s;
}

Status factor_and_solve(lu::LuPattern& p, const double* ax, bool trans,
                        const double* b, const RhsShape& shape, double* x) {
  lu::NumericRef holder;
  Status s = factorize(p, ax, holder);
  if (!s.ok()) return s;
  return lu::lu_solve_rhs(p, *holder, as_trans(trans), b, shape.n, shape.nrhs, x);
}

Status factor_and_logdet(lu::LuPattern& p, const double* ax, double* out) {
  lu::NumericRef holder;
  Status s = factorize(p, ax, holder);
  if (!s.ok()) return s;
  return write_logdet(holder->klu(), p.n, out);
}

Status solve_with_token(const int64_t* token, bool trans, const double* b,
                        const RhsShape& shape, double* x) {
  lu::HeldRef held;
  Status s = resolve_token(token, held);
  if (s.ok()) s = check_token_rows(shape.n, *held->pattern);
  if (!s.ok()) return s;
  return lu::lu_solve_rhs(*held->pattern, *held->holder, as_trans(trans), b, shape.n,
                          shape.nrhs, x);
}

Status logdet_with_token(const int64_t* token, double* out) {
  lu::HeldRef held;
  Status s = resolve_token(token, held);
  if (!s.ok()) return s;
  return write_logdet(held->holder->klu(), held->pattern->n, out);
}

}  // namespace morvane::lu_calls
