// One MUMPS instance (JOB = -1 on construction, JOB = -2 on destruction),
// symmetric indefinite (SYM = 2), silent, with the assembled upper triangle
// of its pattern. It holds one analysis and at most one numeric
// factorization; a second factorization overwrites the first.
//
// MUMPS keeps state in Fortran modules shared by all instances, so no two
// instances may work at once (see engine_mutex() in engine_lock.h); every
// member, the destructor included, is called under that lock.
//
// Workspace: MUMPS sizes the factorization's workspace from the analysis's
// estimate plus ICNTL(14) percent. Delayed pivots (2x2 pivoting, zero
// diagonals) can exceed it; the factorization is then retried with the
// percentage doubled, up to kMaxWorkspacePercent, so that an instance never
// takes more than (1 + kMaxWorkspacePercent / 100) times the estimate. No
// absolute limit (ICNTL(23)) is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "mumps/mumps_api.h"

namespace morvane::mumps {

inline constexpr int kFirstWorkspacePercent = 20;
inline constexpr int kMaxWorkspacePercent = 1280;

// The fill-reducing ordering of a pattern's first analysis (ICNTL(7)):
// MUMPS's automatic choice, which takes SCOTCH's nested dissection for
// large matrices and AMF/AMD for small ones. On the KKT families of
// bench/kkt_matrices.py at n = 10^5 SCOTCH's analysis costs 1.2-2 s against
// 0.1 s for AMD, once per pattern, and then factors the grid QP in 0.53 s
// against 0.64 s, 2-D Stokes in 0.65 s against 0.98 s (MPC steps: even).
inline constexpr int kOrdering = 7;

// What one factorization reports.
struct FactorInfo {
  int negative_pivots = 0;  // INFOG(12)
  int null_pivots = 0;      // INFOG(28), with null-pivot detection on
  double det_mantissa[2] = {1.0, 0.0};  // RINFOG(12), RINFOG(13)
  int det_exponent = 0;                 // INFOG(34): det = mantissa * 2^exponent
  int64_t factor_entries = 0;           // INFOG(9) (minus: millions)
  int workspace_percent = kFirstWorkspacePercent;  // ICNTL(14) that succeeded
};

template <typename T>
class Instance {
 public:
  // INTERNAL if MUMPS cannot start an instance.
  static StatusOr<std::unique_ptr<Instance>> create();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Analysis of the pattern given by 1-based (irn, jcn), which must outlive
  // the instance. With `perm` empty the ordering is computed (kOrdering),
  // else that pivot order is used.
  Status analyse(int n, const std::vector<int32_t>& irn, const std::vector<int32_t>& jcn,
                 const std::vector<int32_t>& perm);

  // The pivot order of the last analysis (1-based: variable i's position).
  std::vector<int32_t> pivot_order() const;

  // Numeric factorization of `values` (one per entry of the analysed
  // pattern), and what it reports.
  StatusOr<FactorInfo> factor(const T* values);

  // Solves in place: `rhs` is column-major n x nrhs.
  Status solve(T* rhs, int nrhs);

  // The library's VERSION_NUMBER.
  std::string version() const { return s_.version_number; }

 private:
  Instance() = default;
  void run(int job);
  typename Api<T>::Struc s_{};
  bool started_ = false;
  std::vector<int32_t> perm_in_;
};

}  // namespace morvane::mumps
