#include "lu_ext_calls/call_steps.h"

#include <string>

#include "common/token_halves.h"
#include "lu/lu_determinant.h"
#include "lu_ext_calls/calls.h"
#include "umfpack/umf_engine.h"

namespace morvane::lu_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    lu::LuPatternRef& out) {
  std::string error;
  out = lu::get_lu_pattern(ai.typed_data(), aj.typed_data(), nnz, n, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

std::optional<lu::Trans> read_trans(int64_t trans) {
  if (static_cast<uint64_t>(trans) > 2u) return std::nullopt;
  return static_cast<lu::Trans>(trans);
}

std::optional<Method> read_method(int64_t method) {
  if (static_cast<uint64_t>(method) > 2u) return std::nullopt;
  return static_cast<Method>(method);
}

ffi::Error bad_code(std::string_view name) {
  std::string message(kPrefix);
  message += name;
  message += " must be 0, 1 or 2";
  return invalid_argument(std::move(message));
}

lu::NumericPolicy policy_for(const lu::LuPattern& p, Method method) {
  lu::NumericPolicy policy;
  policy.engine = method == Method::kAuto  ? p.auto_engine
                  : method == Method::kKlu ? lu::Engine::kKlu
                                           : lu::Engine::kUmfpack;
  policy.keep = lu::lu_api_cache_limit.load(std::memory_order_relaxed);
  policy.refresh_on_hit = true;
  policy.refactor = true;
  policy.pivot_tol = lu::kKluStrictPivotTol;
  policy.adapt_to_diagonal = true;
  policy.auto_choice = method == Method::kAuto;
  return policy;
}

namespace {

template <typename T>
Status slogdet_of(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                  double* logabsdet) {
  T s;
  double value;
  if (!lu::slogdet_with<T>(p, h, s, value)) {
    return Status::Internal(h.engine() == lu::Engine::kKlu ? lu::kSingularMessage
                                                           : umf::kSingularMessage);
  }
  *as_scalars<T>(sign) = s;
  *logabsdet = value;
  return Status::Ok();
}

}  // namespace

Status write_slogdet(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                     double* logabsdet) {
  return h.complex() ? slogdet_of<complex128>(p, h, sign, logabsdet)
                     : slogdet_of<double>(p, h, sign, logabsdet);
}

Status resolve_token(const int32_t* halves, lu::HeldRef& out) {
  int64_t words[2];
  join_token(halves, words);
  std::string error;
  out = lu::lookup_lu_token(words, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

}  // namespace morvane::lu_ext
