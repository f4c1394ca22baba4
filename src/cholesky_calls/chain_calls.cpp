// factor_solve_f64 and factor_solve_batched_f64: one factorization per value
// set, then every right-hand side through its own chain of solve systems,
// optionally with log det A.
#include <string>
#include <vector>

#include "cholesky/chain.h"
#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "common/batch.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

using chol::kPrefix;

// One right-hand side and its result as fetched before the lock.
struct ChainOperand {
  const double* rhs;
  double* x;
  int64_t nrhs;
  int64_t x_count;
};

// What each right-hand side must look like: (n) or (n, nrhs) for a single
// call, (batch, n[, nrhs]) for a batched one; `refusal` says so.
struct RhsRule {
  bool batched;
  int64_t batch;
  int64_t n;
  const char* refusal;
};

chol::ChainModes chain_modes(I64Span mode_chain, I64Span chain_lens) {
  return {mode_chain.begin(), static_cast<int64_t>(mode_chain.size()),
          chain_lens.begin(), static_cast<int64_t>(chain_lens.size())};
}

Status check_counts(const ffi::RemainingArgs& rhs, const ffi::RemainingRets& rets,
                    size_t chains, bool want_logdet) {
  if (rhs.size() != chains) {
    return kPrefix.invalid("number of right-hand sides must match chain_lens");
  }
  if (rets.size() != chains + (want_logdet ? 1 : 0)) {
    return kPrefix.invalid("number of results must match rhs count (+ logdet)");
  }
  return Status::Ok();
}

Status fetch_operand(const ffi::RemainingArgs& rhs, const ffi::RemainingRets& rets, size_t k,
                     const RhsRule& rule, ChainOperand& out) {
  auto b = rhs.get<F64Buffer>(k);
  if (b.has_error()) return status_of(b.error());
  auto x = rets.get<F64Buffer>(k);
  if (x.has_error()) return status_of(x.error());
  auto shape = rhs_shape(*b, rule.batched);
  if (!shape || shape->n != rule.n || (rule.batched && shape->batch != rule.batch)) {
    return kPrefix.invalid(rule.refusal);
  }
  out = {b->typed_data(), (*x)->typed_data(), shape->nrhs, element_count(**x)};
  return Status::Ok();
}

// Refuses any solution result too small for the batch * n * nrhs values it
// receives.
Status check_sizes(const std::vector<ChainOperand>& ops, const RhsRule& rule) {
  for (size_t k = 0; k < ops.size(); ++k) {
    const int64_t need = rule.batch * rule.n * ops[k].nrhs;
    const std::string name = "x" + std::to_string(k);
    MORVANE_RETURN_IF_ERROR(check_result_size(kPrefix, name, ops[k].x_count, need));
  }
  return Status::Ok();
}

// The chain targets of batch element i.
std::vector<chol::ChainTarget<double>> targets_at(const std::vector<ChainOperand>& ops,
                                                  int64_t n, int64_t i) {
  std::vector<chol::ChainTarget<double>> targets;
  targets.reserve(ops.size());
  for (const ChainOperand& op : ops) {
    const int64_t offset = i * n * op.nrhs;
    targets.push_back({op.rhs + offset, op.x + offset, op.nrhs});
  }
  return targets;
}

// Counts, chain lengths, then every right-hand side with its result fetched
// and its shape checked.
Status check_chain_call(const ffi::RemainingArgs& rhs, const ffi::RemainingRets& rets,
                        const chol::ChainModes& chains, bool want_logdet, const RhsRule& rule,
                        std::vector<ChainOperand>& ops) {
  const auto count = static_cast<size_t>(chains.chain_count);
  MORVANE_RETURN_IF_ERROR(check_counts(rhs, rets, count, want_logdet));
  MORVANE_RETURN_IF_ERROR(chol::check_chain_lengths(chains));
  ops.resize(count);
  for (size_t k = 0; k < count; ++k) {
    MORVANE_RETURN_IF_ERROR(fetch_operand(rhs, rets, k, rule, ops[k]));
  }
  return Status::Ok();
}

Status factor_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, ffi::RemainingArgs rhs,
                        ffi::RemainingRets rets, I64Span mode_chain, I64Span chain_lens,
                        int64_t want_logdet, int64_t n) {
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  const chol::ChainModes chains = chain_modes(mode_chain, chain_lens);
  const size_t count = chain_lens.size();
  std::vector<ChainOperand> ops;
  const RhsRule rule{false, 1, n, "each rhs must be (n) or (n, nrhs) with matching n"};
  MORVANE_RETURN_IF_ERROR(check_chain_call(rhs, rets, chains, want_logdet != 0, rule, ops));
  MORVANE_RETURN_IF_ERROR(check_sizes(ops, rule));
  // A logdet result that is not a float64 buffer is reported after the
  // solutions; one that decodes but is too small is refused now.
  if (want_logdet != 0) {
    auto peek = rets.get<F64Buffer>(count);
    if (peek.has_value()) {
      MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", *peek, 1));
    }
  }

  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p =
      chol::acquire(coo_index(ai, aj, n), ax.typed_data());
  if (!p.ok()) return p.status();
  chol::ChainScratch<double> scratch;
  MORVANE_RETURN_IF_ERROR(
      chol::apply_chains((*p)->work().L.get(), n, chains, targets_at(ops, n, 0), scratch));
  if (want_logdet == 0) return Status::Ok();
  auto logdet = rets.get<F64Buffer>(count);
  if (logdet.has_error()) return status_of(logdet.error());
  (*logdet)->typed_data()[0] = (*p)->work().logdet;
  return Status::Ok();
}

Status factor_solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                                ffi::RemainingArgs rhs, ffi::RemainingRets rets,
                                I64Span mode_chain, I64Span chain_lens, int64_t want_logdet,
                                int64_t n) {
  MORVANE_ASSIGN_OR_RETURN(const int64_t batch, read_batched_values(kPrefix, ai, aj, ax));
  const int64_t nnz = element_count(ai);
  const chol::ChainModes chains = chain_modes(mode_chain, chain_lens);
  std::vector<ChainOperand> ops;
  const RhsRule rule{true, batch, n, "each batched rhs must be (batch, n[, nrhs])"};
  MORVANE_RETURN_IF_ERROR(check_chain_call(rhs, rets, chains, want_logdet != 0, rule, ops));
  double* logdet = nullptr;
  int64_t logdet_count = 0;
  if (want_logdet != 0) {
    auto out = rets.get<F64Buffer>(chain_lens.size());
    if (out.has_error()) return status_of(out.error());
    logdet = (*out)->typed_data();
    logdet_count = element_count(**out);
  }
  MORVANE_RETURN_IF_ERROR(check_sizes(ops, rule));
  if (want_logdet != 0) {
    MORVANE_RETURN_IF_ERROR(check_result_size(kPrefix, "logdet", logdet_count, batch));
  }

  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p = chol::lookup_pattern(coo_index(ai, aj, n));
  if (!p.ok()) return p.status();
  chol::ChainScratch<double> scratch;
  const bool items_empty = nnz == 0 && n == 0 && want_logdet == 0;
  return for_each_item(items_to_run(batch, items_empty), [&](int64_t i) {
    MORVANE_RETURN_IF_ERROR(chol::factorize(**p, (*p)->work(), ax.typed_data() + i * nnz));
    MORVANE_RETURN_IF_ERROR(
        chol::apply_chains((*p)->work().L.get(), n, chains, targets_at(ops, n, i), scratch));
    if (want_logdet != 0) logdet[i] = (*p)->work().logdet;
    return Status::Ok();
  });
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(factor_solve_f64, chol_calls::factor_solve_f64,
                     with_chains(coo_operands()), chol::kPrefix)
MORVANE_DEFINE_ENTRY(factor_solve_batched_f64, chol_calls::factor_solve_batched_f64,
                     with_chains(coo_operands()), chol::kPrefix)
