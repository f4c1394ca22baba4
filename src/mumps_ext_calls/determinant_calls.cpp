// ldl_slogdet and ldl_inertia: what each value set's factorization reports.
#include <algorithm>
#include <vector>

#include "mumps_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/item_results.h"
#include "xla/entry.h"

namespace morvane::mumps_ext {

namespace {

Status ldl_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign, AnyResult logabsdet,
                   int64_t n, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(
      check_determinant_results(kPrefix, sign, logabsdet, m.type.complex, m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  // A singular matrix answers (0, -inf) with on_failure="nan" only.
  ItemFailures failures(failing, m.batched);
  DeterminantResults out(sign, logabsdet, m.type.complex, failures);
  return out.finish(m.batch, with_scalar(m.type.complex, [&](auto scalar) {
    return for_each_factorized<decltype(scalar)>(
        coo_index(ai, aj, n), m, values, failures,
        [&](const mumps::PatternRef&, mumps::FactorRef f, int64_t k) {
          return mumps::slogdet_of(*f, out.sign(k), out.logabsdet(k));
        });
  }));
}

// With on_failure="nan" an item whose matrix cannot be factored (values
// that are not finite, a structurally singular pattern, MUMPS's failures)
// gives counts of kNoCount (-1): int32 has no NaN. A singular matrix whose
// null pivots MUMPS detects factors, and its zero count says so.
Status ldl_inertia(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result counts, int64_t n,
                   int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  if (m.type.complex) return no_complex_inertia();
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "counts", counts, 3 * m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  int32_t* out = counts->typed_data();
  // Items that succeed overwrite theirs; a failing item answered with NaN
  // keeps these.
  std::fill(out, out + 3 * m.batch, kNoCount);
  return for_each_factorized<double>(
      coo_index(ai, aj, n), m, values, ItemFailures(failing, m.batched),
      [&](const mumps::PatternRef&, mumps::FactorRef f, int64_t k) {
        return write_inertia(*f, n, out + 3 * k);
      });
}

}  // namespace
}  // namespace morvane::mumps_ext

MORVANE_DEFINE_ENTRY(ldl_slogdet, mumps_ext::ldl_slogdet,
                     any_coo_operands()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("on_failure"),
                     mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_inertia, mumps_ext::ldl_inertia,
                     any_coo_operands()
                         .Ret<S32Buffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("on_failure"),
                     mumps_ext::kPrefix)
