#include "lu_ext_calls/call_steps.h"

#include <string>

#include "common/token_halves.h"
#include "lu/lu_determinant.h"
#include "lu/lu_solve.h"

namespace morvane::lu_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    lu::KluPatternRef& out) {
  std::string error;
  out = lu::get_lu_pattern(ai.typed_data(), aj.typed_data(), nnz, n, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

std::optional<lu::Trans> read_trans(int64_t trans) {
  if (static_cast<uint64_t>(trans) > 2u) return std::nullopt;
  return static_cast<lu::Trans>(trans);
}

template <typename T>
Status solve_item(const lu::KluPattern& p, const lu::KluNumericHolder& h, lu::Trans trans,
                  const double* b, int64_t n, int64_t cols, double* x) {
  return lu::lu_solve_rhs(p, h.get(), trans, as_scalars<T>(b), n, cols, as_scalars<T>(x));
}

template Status solve_item<double>(const lu::KluPattern&, const lu::KluNumericHolder&,
                                   lu::Trans, const double*, int64_t, int64_t, double*);
template Status solve_item<complex128>(const lu::KluPattern&, const lu::KluNumericHolder&,
                                       lu::Trans, const double*, int64_t, int64_t, double*);

namespace {

template <typename T>
Status slogdet_of(const lu::KluPattern& p, const lu::KluNumericHolder& h, double* sign,
                  double* logabsdet) {
  T s;
  double value;
  if (!lu::lu_slogdet<T>(p, h.get(), s, value)) return Status::Internal(lu::kSingularMessage);
  *as_scalars<T>(sign) = s;
  *logabsdet = value;
  return Status::Ok();
}

}  // namespace

Status write_slogdet(const lu::KluPattern& p, const lu::KluNumericHolder& h, double* sign,
                     double* logabsdet) {
  return h.complex() ? slogdet_of<complex128>(p, h, sign, logabsdet)
                     : slogdet_of<double>(p, h, sign, logabsdet);
}

Status resolve_token(const int32_t* halves, lu::KluHeldRef& out) {
  int64_t words[2];
  join_token(halves, words);
  std::string error;
  out = lu::lookup_lu_token(words, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

}  // namespace morvane::lu_ext
