#include "lu_ext_calls/call_steps.h"

#include "lu/lu_determinant.h"

namespace morvane::lu_ext {

namespace {

template <typename T>
Status slogdet_of(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                  double* logabsdet) {
  return lu::slogdet_with<T>(p, h, *as_scalars<T>(sign), *logabsdet);
}

}  // namespace

lu::NumericPolicy policy_for(const lu::LuPattern& p, Method method) {
  lu::NumericPolicy policy;
  policy.engine = method == Method::kAuto  ? p.auto_engine
                  : method == Method::kKlu ? lu::Engine::kKlu
                                           : lu::Engine::kUmfpack;
  policy.keep = lu::lu_api_cache_limit.load(std::memory_order_relaxed);
  policy.refresh_on_hit = true;
  policy.refactor = true;
  policy.remember_given_values = true;
  policy.pivot_tol = lu::kKluStrictPivotTol;
  policy.adapt_to_diagonal = true;
  policy.auto_choice = method == Method::kAuto;
  return policy;
}

Status write_slogdet(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                     double* logabsdet) {
  return h.complex() ? slogdet_of<complex128>(p, h, sign, logabsdet)
                     : slogdet_of<double>(p, h, sign, logabsdet);
}

}  // namespace morvane::lu_ext
