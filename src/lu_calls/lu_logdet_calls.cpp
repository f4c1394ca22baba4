// log |det A| of general matrices, from COO values or through factor tokens.
#include <mutex>

#include "common/batch.h"
#include "common/token_words.h"
#include "lu/engine_guard.h"
#include "lu_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_calls {

namespace {

Status lu_logdet_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result logdet, int64_t n) {
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));

  StatusOr<lu::LuPatternRef> p = find_pattern(ai, aj, n);
  if (!p.ok()) return p.status();
  lu::EngineGuard lock;
  return factor_and_logdet(**p, ax.typed_data(), logdet->typed_data());
}

Status lu_logdet_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result logdet,
                             int64_t n) {
  MORVANE_ASSIGN_OR_RETURN(const int64_t batch, read_batched_values(kPrefix, ai, aj, ax));
  const int64_t nnz = element_count(ai);
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, batch));

  StatusOr<lu::LuPatternRef> p = find_pattern(ai, aj, n);
  if (!p.ok()) return p.status();
  lu::EngineGuard lock;
  return for_each_item(batch, [&](int64_t k) {
    return factor_and_logdet(**p, ax.typed_data() + k * nnz, logdet->typed_data() + k);
  });
}

Status lu_logdet_factor_f64(S64Buffer token, F64Result logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token(kPrefix, token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));

  lu::EngineGuard lock;
  return logdet_with_token(t.words.pair(0), logdet->typed_data());
}

Status lu_logdet_factor_batched_f64(S64Buffer token, F64Result logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token_batch(kPrefix, token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, t.batch));

  lu::EngineGuard lock;
  return for_each_item(t.batch, [&](int64_t k) {
    return logdet_with_token(t.words.pair(k), logdet->typed_data() + k);
  });
}

}  // namespace
}  // namespace morvane::lu_calls

MORVANE_DEFINE_ENTRY(lu_logdet_f64, lu_calls::lu_logdet_f64,
                     coo_to_f64(), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_batched_f64, lu_calls::lu_logdet_batched_f64,
                     coo_to_f64(), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_factor_f64, lu_calls::lu_logdet_factor_f64,
                     token_to_logdet(), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_factor_batched_f64, lu_calls::lu_logdet_factor_batched_f64,
                     token_to_logdet(), lu::kPrefix)
