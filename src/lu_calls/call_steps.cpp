#include "lu_calls/call_steps.h"

#include <cmath>
#include <string>

#include "common/message.h"
#include "lu/lu_solve.h"

namespace morvane::lu_calls {

namespace {

Status resolve_token(const int64_t* token, lu::KluHeldRef& out) {
  std::string error;
  out = lu::lookup_lu_token(token, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

Status check_token_rows(int64_t rows, const lu::KluPattern& p) {
  if (rows <= p.n) return Status::Ok();
  return Status::Invalid(numbered(
      numbered("morvane(klu): b has ", rows, " rows but the factor token's matrix has dimension "),
      p.n));
}

// A value that is not finite is never written: the matrix is singular.
Status write_logdet(const klu_numeric* numeric, int64_t n, double* out) {
  double v = lu::lu_logabsdet(numeric, n);
  if (!std::isfinite(v)) return Status::Internal("morvane(klu): matrix is singular");
  *out = v;
  return Status::Ok();
}

}  // namespace

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t n,
                    lu::KluPatternRef& out) {
  std::string error;
  out = lu::get_lu_pattern(ai.typed_data(), aj.typed_data(), element_count(ai), n, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

Status factorize(lu::KluPattern& p, const double* ax, lu::KluHolderRef& out) {
  std::string error;
  out = lu::get_lu_numeric(p, ax, p.nnz(), error);
  return out ? Status::Ok() : Status::Internal(std::move(error));
}

Status factor_and_solve(lu::KluPattern& p, const double* ax, bool trans,
                        const double* b, const RhsShape& shape, double* x) {
  lu::KluHolderRef holder;
  Status s = factorize(p, ax, holder);
  if (!s.ok()) return s;
  return lu::lu_solve_rhs(p, holder->numeric.get(), trans, b, shape.n, shape.nrhs, x);
}

Status factor_and_logdet(lu::KluPattern& p, const double* ax, double* out) {
  lu::KluHolderRef holder;
  Status s = factorize(p, ax, holder);
  if (!s.ok()) return s;
  return write_logdet(holder->numeric.get(), p.n, out);
}

Status solve_with_token(const int64_t* token, bool trans, const double* b,
                        const RhsShape& shape, double* x) {
  lu::KluHeldRef held;
  Status s = resolve_token(token, held);
  if (s.ok()) s = check_token_rows(shape.n, *held->pattern);
  if (!s.ok()) return s;
  return lu::lu_solve_rhs(*held->pattern, held->holder->numeric.get(), trans, b, shape.n,
                          shape.nrhs, x);
}

Status logdet_with_token(const int64_t* token, double* out) {
  lu::KluHeldRef held;
  Status s = resolve_token(token, held);
  if (!s.ok()) return s;
  return write_logdet(held->holder->numeric.get(), held->pattern->n, out);
}

}  // namespace morvane::lu_calls
