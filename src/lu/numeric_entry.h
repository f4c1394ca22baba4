// A numeric factorization of a general matrix (KLU's or UMFPACK's, real or
// complex) and the per-pattern cache entry that names it by the exact bytes
// of the values it was computed from. Holders are shared: a factorization
// lives while any cache entry, held factor or call in flight still refers to
// it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <klu.h>

#include "common/message.h"
#include "common/scalar.h"
#include "lu/klu_scalar.h"
#include "lu/prefix.h"
#include "umfpack/prefix.h"
#include "umfpack/umf_owned.h"

namespace morvane::lu {

enum class Engine : uint8_t { kKlu, kUmfpack };

// The start of the messages that name an engine's own failures.
inline Prefix engine_prefix(Engine e) { return e == Engine::kKlu ? kPrefix : umf::kPrefix; }

class NumericHolder {
 public:
  // A KLU factorization made with the analysis `symbolic` (owned by its
  // pattern, which outlives it); null for a 0 x 0 matrix, which has none.
  NumericHolder(klu_numeric* numeric, bool complex, klu_symbolic* symbolic,
                bool column_order = false)
      : klu_(numeric), klu_symbolic_(symbolic), complex_(complex), engine_(Engine::kKlu),
        column_order_(column_order) {}
  NumericHolder(umf::UmfObject numeric, bool complex, bool column_order = false)
      : umf_(std::move(numeric)), complex_(complex), engine_(Engine::kUmfpack),
        column_order_(column_order) {}
  ~NumericHolder() { release_klu(); }
  NumericHolder(const NumericHolder&) = delete;
  NumericHolder& operator=(const NumericHolder&) = delete;

  Engine engine() const { return engine_; }
  bool complex() const { return complex_; }
  template <typename T>
  bool holds_kind() const { return complex_ == is_complex_v<T>; }
  klu_numeric* klu() const { return klu_; }
  klu_symbolic* klu_symbolic_of() const { return klu_symbolic_; }
  void* umfpack() const { return umf_.get(); }
  // Made with the column ordering for matrices with weak diagonals
  // (weak_diagonal.h) rather than the pattern's symmetric one.
  bool column_order() const { return column_order_; }

  // Frees a KLU factorization that a failed refactorization left half
  // computed.
  void release_klu() {
    if (klu_ == nullptr) return;
    klu_common common;
    klu_defaults(&common);
    if (complex_) {
      Klu<complex128>::free_numeric(&klu_, &common);
    } else {
      Klu<double>::free_numeric(&klu_, &common);
    }
    klu_ = nullptr;
  }

  // klu_solve and klu_tsolve work in the factorization's own arrays, so two
  // solves with one KLU factorization must not run at once.
  std::mutex& klu_solve_mutex() const { return klu_solve_mutex_; }

  // Held shared while a call reads the factorization (NumericRead), and
  // exclusively while the one thread that took it out of the cache as its
  // sole holder refactors it in place. A use count of 1 says no one else
  // holds it, but not that their reads are done as far as the memory model
  // goes; this lock orders them before the refactorization.
  std::shared_mutex& use_mutex() const { return use_mutex_; }

  // KLU's reciprocal pivot growth when the pivot order was chosen (a fresh
  // klu_factor), against which refactorizations are judged; NaN when not
  // measured.
  double fresh_rgrowth = std::numeric_limits<double>::quiet_NaN();
  // Bounds on the pivots (pivot_check.h) from the last factorization whose
  // pivots were verified: the fresh one, or a refactorization that passed
  // the growth check. A refactorization within them needs no growth check.
  std::vector<double> pivot_bounds;

 private:
  klu_numeric* klu_ = nullptr;
  klu_symbolic* klu_symbolic_ = nullptr;
  mutable std::mutex klu_solve_mutex_;
  mutable std::shared_mutex use_mutex_;
  umf::UmfObject umf_;
  bool complex_;
  Engine engine_;
  bool column_order_ = false;
};

using NumericRef = std::shared_ptr<NumericHolder>;

// A call's read of a factorization: keeps it alive and its use lock shared
// until the read is done. No-op for no factorization (a failed record).
class NumericRead {
 public:
  explicit NumericRead(NumericRef holder) : holder_(std::move(holder)) {
    if (holder_) holder_->use_mutex().lock_shared();
  }
  ~NumericRead() {
    if (holder_) holder_->use_mutex().unlock_shared();
  }
  NumericRead(const NumericRead&) = delete;
  NumericRead& operator=(const NumericRead&) = delete;

 private:
  NumericRef holder_;
};

struct NumericEntry {
  Engine engine = Engine::kKlu;
  bool complex = false;
  double pivot_tol = 0.0;
  // The values factored: duplicates summed, in the pattern's compressed-column
  // order, as doubles ((re, im) pairs when complex).
  std::vector<double> values;
  // The values as a call last gave them for this entry (COO order, as
  // doubles), when the policy remembers them; empty otherwise. The same
  // given values always sum to the same `values`.
  std::vector<double> given;
  NumericRef holder;
};

}  // namespace morvane::lu
