// chol_chain: one factorization per value set, then every right-hand side
// through its own chain of solve systems, optionally with log det A.
#include <string>
#include <vector>

#include "cholesky/chain.h"
#include "cholesky_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::chol_ext {

namespace {

// One right-hand side, widened, and where its result goes.
struct ChainSide {
  RhsOperand rhs;
  bool complex = false;
  std::vector<double> wide;
  const double* data = nullptr;
  ResultDoubles out;
};

Status read_side(const ffi::RemainingArgs& args, const ffi::RemainingRets& rets, size_t k,
                 const MatrixOperand& m, int64_t n, std::vector<ChainSide>& sides) {
  auto b = args.get<ffi::AnyBuffer>(k);
  if (b.has_error()) return status_of(b.error());
  auto x = rets.get<ffi::AnyBuffer>(k);
  if (x.has_error()) return status_of(x.error());
  const std::string name = "rhs" + std::to_string(k);
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, name, *b, m));
  if (r.shape.n != n) return kPrefix.invalid("each rhs must have n rows");
  const bool complex = m.type.complex || r.type.complex;
  const std::string result = "x" + std::to_string(k);
  MORVANE_RETURN_IF_ERROR(
      check_value_result(kPrefix, result, *x, complex, m.batch * r.shape.block()));
  sides.push_back({r, complex, {}, nullptr, ResultDoubles(*x)});
  ChainSide& side = sides.back();
  side.data = widened(*b, side.wide, complex);
  return Status::Ok();
}

template <typename T>
std::vector<chol::ChainTarget<T>> targets_at(std::vector<ChainSide>& sides, int64_t k) {
  std::vector<chol::ChainTarget<T>> out;
  for (ChainSide& side : sides) {
    const int64_t step = side.rhs.item_doubles(side.complex);
    const int64_t cols = side.rhs.shape.nrhs * (side.complex && !is_complex_v<T> ? 2 : 1);
    out.push_back({as_scalars<T>(side.data + k * step), as_scalars<T>(side.out.data() + k * step),
                   cols});
  }
  return out;
}

Status chol_chain(S32Buffer ai, S32Buffer aj, AnyBuffer ax, ffi::RemainingArgs rhs,
                  ffi::RemainingRets rets, I64Span mode_chain, I64Span chain_lens,
                  int64_t want_logdet, int64_t n, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  const chol::ChainModes chains{mode_chain.begin(), static_cast<int64_t>(mode_chain.size()),
                                chain_lens.begin(), static_cast<int64_t>(chain_lens.size())};
  const size_t count = chain_lens.size();
  if (rhs.size() != count) {
    return kPrefix.invalid("number of right-hand sides must match chain_lens");
  }
  if (rets.size() != count + (want_logdet != 0 ? 1 : 0)) {
    return kPrefix.invalid("number of results must match rhs count (+ logdet)");
  }
  MORVANE_RETURN_IF_ERROR(chol::check_chain_lengths(chains));
  MORVANE_RETURN_IF_ERROR(chol::check_chain_modes(chains));
  std::vector<ChainSide> sides;
  sides.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    MORVANE_RETURN_IF_ERROR(read_side(rhs, rets, k, m, n, sides));
  }
  std::optional<ResultDoubles> logdet;
  if (want_logdet != 0) {
    auto out = rets.get<ffi::AnyBuffer>(count);
    if (out.has_error()) return status_of(out.error());
    MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logdet", *out, false, m.batch));
    logdet.emplace(*out);
  }
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  ItemFailures failures(failing, m.batched);
  for (ChainSide& side : sides) failures.add(side.out.data(), side.rhs.item_doubles(side.complex));
  if (logdet) failures.add(logdet->data(), 1);

  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    return for_each_factorized<T>(
        coo_index(ai, aj, n), m, values, failures,
        [&](chol::CholPattern&, chol::WorkingFactor& w, int64_t k) {
          chol::ChainScratch<T> scratch;
          Status item = chol::apply_chains(w.L.get(), n, chains, targets_at<T>(sides, k), scratch);
          if (item.ok() && logdet) logdet->data()[k] = w.logdet;
          return item;
        },
        m.nnz == 0 && n == 0 && !logdet);
  });
  for (ChainSide& side : sides) side.out.finish(m.batch * side.rhs.item_doubles(side.complex));
  if (logdet) logdet->finish(m.batch);
  return s;
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_chain, chol_ext::chol_chain,
                     with_chains_on_failure(any_coo_operands()), chol::kPrefix)
