#include "lu_ext_calls/call_steps.h"

#include <string>

#include "common/token_words.h"
#include "lu/lu_determinant.h"

namespace morvane::lu_ext {

namespace {

Status bad_code(std::string_view name) {
  std::string text(name);
  text += " must be 0, 1 or 2";
  return kPrefix.invalid(text);
}

template <typename T>
Status slogdet_of(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                  double* logabsdet) {
  return lu::slogdet_with<T>(p, h, *as_scalars<T>(sign), *logabsdet);
}

}  // namespace

StatusOr<lu::LuPatternRef> find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz,
                                        int64_t n) {
  return lu::get_lu_pattern({ai.typed_data(), aj.typed_data(), nnz, n});
}

StatusOr<lu::Trans> read_trans(int64_t trans) {
  if (static_cast<uint64_t>(trans) > 2u) return bad_code("trans");
  return static_cast<lu::Trans>(trans);
}

StatusOr<Method> read_method(int64_t method) {
  if (static_cast<uint64_t>(method) > 2u) return bad_code("method");
  return static_cast<Method>(method);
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
  return policy;
}

Status write_slogdet(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                     double* logabsdet) {
  return h.complex() ? slogdet_of<complex128>(p, h, sign, logabsdet)
                     : slogdet_of<double>(p, h, sign, logabsdet);
}

StatusOr<lu::HeldFactor> resolve_token(const int32_t* halves) {
  const int64_t words[2] = {joined_word(halves), joined_word(halves + 2)};
  return lu::lookup_lu_token(words);
}

}  // namespace morvane::lu_ext
