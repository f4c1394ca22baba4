// The LDL^T extension calls, through MUMPS: every value dtype (float32,
// float64, complex64, complex128; complex values as a complex symmetric
// matrix, A = A^T), one matrix or a batch of value sets per call (Ax of
// shape (nnz) or (batch, nnz)), the matrix by its upper triangle (entries
// with row > col are ignored), factor tokens as int32[4] ((batch, 4) for a
// batch), inertia as int32 (positive, negative, zero) counts. Argument
// checks report as "morvane(ldl): ", engine failures as "morvane(mumps): ".
//
// The steps the calls share run under the MUMPS engine lock
// (mumps::engine_mutex()), which each call holds from its pattern lookup to
// its last result write: MUMPS instances share Fortran module state, so its
// calls run one at a time and a batch's items in order on the calling
// thread, never in the worker pool; they run beside Cholesky and LU calls,
// and count as computing for the BLAS budget (MUMPS calls BLAS).
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "common/batch.h"
#include "common/coo_structure.h"
#include "common/message.h"
#include "common/scalar.h"
#include "common/status.h"
#include "common/symmetry_check.h"
#include "mumps/engine_lock.h"
#include "mumps/mumps_numeric.h"
#include "mumps/mumps_tokens.h"
#include "threads/blas_budget.h"
#include "xla/item_failures.h"
#include "xla/operands.h"

namespace morvane::mumps_ext {

inline constexpr Prefix kPrefix{"morvane(ldl): "};

// Inertia counts of an item that failed under on_failure="nan": int32 has
// no NaN, and no count is negative.
inline constexpr int32_t kNoCount = -1;

// Factor tokens of the LDL^T extension calls.
inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  return morvane::read_tokens(kPrefix, token, "factor token must be int32[4] or (batch, 4)");
}

// The factorization of one value set (T the matrix's scalar), once the
// values are known to make the symmetric matrix MUMPS will read from the
// upper triangle (an unsymmetric or lower-only matrix is refused, whatever
// on_failure says).
template <typename T>
StatusOr<mumps::FactorRef> factorize_checked(mumps::Pattern& p, const T* ax, double rtol) {
  MORVANE_RETURN_IF_ERROR(mumps::check_symmetric(p, ax, rtol));
  return mumps::get_factorization(p, ax);
}

// Takes the engine lock and finds the call's pattern, then for each item
// checks its value set for symmetry and factorizes it (T the matrix's
// scalar; values as widened), reusing a cached factorization, and runs
// step(pattern, factorization, item); `failures` settles an item that fails
// (xla/item_failures.h: with on_failure="nan" a singular matrix fills its
// item's results). Items without data of their own (`items_empty`) run
// once.
template <typename T, typename Step>
Status for_each_factorized(const CooIndex& index, const MatrixOperand& m, const double* values,
                           const ItemFailures& failures, Step&& step, bool items_empty = false) {
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  const threads::ComputeScope computing;
  MORVANE_ASSIGN_OR_RETURN(const mumps::PatternRef p, mumps::get_pattern(index));
  const double rtol = symmetry_rtol(m.type.single);
  return for_each_item(items_to_run(m.batch, items_empty), [&](int64_t k) {
    StatusOr<mumps::FactorRef> f =
        factorize_checked(*p, as_scalars<T>(values) + k * m.nnz, rtol);
    Status s = f.ok() ? step(p, std::move(*f), k) : std::move(f).status();
    return failures.settle(std::move(s), k);
  });
}

// `s` as an error whatever on_failure says: a factor held with
// on_failure="raise" keeps raising through its token.
inline Status raising(Status s) {
  if (s.ok() || s.matrix_failure() == MatrixFailure::kNone) return s;
  const StatusCode code = s.code();
  return Status::WithCode(code, s.take_message());
}

// Takes the engine lock, then for each token finds the held factor it names
// and runs step(held, item); `failures` (on_failure="nan") settles an item
// that fails: the record of a failed factorization, or a matrix failure of
// a factor held with on_failure="nan", fills its item's results; a factor
// held with on_failure="raise" raises.
template <typename Step>
Status for_each_token(const TokenOperand& tokens, const ItemFailures& failures, Step&& step) {
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  const threads::ComputeScope computing;
  return for_each_item(tokens.batch, [&](int64_t k) {
    StatusOr<mumps::HeldFactor> held = mumps::lookup_token(tokens.words.pair(k));
    if (!held.ok()) return failures.settle(std::move(held).status(), k);
    Status s = step(*held, k);
    return failures.settle(held->nan_on_failure ? std::move(s)
                                                                : raising(std::move(s)),
                           k);
  });
}

// OK for a factor; for the record of a failed factorization the failure
// its item answers with (NaN, or the determinant of a singular matrix).
inline Status usable(const mumps::HeldFactor& held) {
  if (!held.failed()) return Status::Ok();
  Status s = held.failure == MatrixFailure::kSingular
                 ? Status::Internal(kPrefix("factor token names a singular matrix"))
                 : Status::Internal(kPrefix("factor token names a failed factorization"));
  return std::move(s).about_matrix(held.failure);
}

// The failures of a token call (see for_each_token).
inline ItemFailures token_failures(const TokenOperand& tokens) {
  return ItemFailures(OnFailure::kNan, tokens.batched);
}

// Solves with a factorization of scalar T: b and x row-major (n, cols)
// doubles or complex pairs; a complex right-hand side of a real
// factorization arrives as a real one with twice the columns.
template <typename T>
Status solve_item(const mumps::Factorization& f, const double* b, int64_t n, int64_t cols,
                  double* x) {
  return mumps::solve_with(f, as_scalars<T>(b), n, cols, as_scalars<T>(x));
}

// The counts as int32; INVALID_ARGUMENT for a complex factorization, which
// has no inertia.
Status write_inertia(const mumps::Factorization& f, int64_t n, int32_t* counts);

// What a complex symmetric matrix is refused with where inertia is asked.
Status no_complex_inertia();

}  // namespace morvane::mumps_ext
