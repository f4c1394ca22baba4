/*
 * Drives one MUMPS structure through its jobs: starting it and setting its controls, then
 * analysis, factorization, solves and termination. Each job reads what earlier ones left in s_, so
 * the order is analyse, factor, solve, and a repeated factor reuses the analysis. Callers' arrays
 * are lent by pointer: the index arrays stay referenced, while the values and right-hand sides are
 * detached once their job ends.
 */
#include "mumps/mumps_instance.h"

#include <algorithm>

#include "mumps/mumps_status.h"

namespace morvane::mumps {

namespace {

// MUMPS's value for "use MPI_COMM_WORLD"; the sequential library's MPI
// stand-in has nothing else.
constexpr int kCommWorld = -987654;

}  // namespace

template <typename T>
void Instance<T>::run(int job) {
  s_.job = job;
  Api<T>::call(&s_);
}

template <typename T>
StatusOr<std::unique_ptr<Instance<T>>> Instance<T>::create() {
  std::unique_ptr<Instance> inst(new Instance());
  auto& s = inst->s_;
  s.par = 1;
  s.sym = 2;
  s.comm_fortran = kCommWorld;
  inst->run(-1);
  if (s.infog[at(1)] < 0) {
    return status_of(s.infog[at(1)], s.infog[at(2)], "initialization");
  }
  // Set only once initialization succeeded, so that destroying an instance that failed to start
  // does not run the termination job on it.
  inst->started_ = true;
  // Silent: no error, diagnostic or statistics output, printing level 0.
  s.icntl[at(1)] = -1;
  s.icntl[at(2)] = -1;
  s.icntl[at(3)] = -1;
  s.icntl[at(4)] = 0;
  s.icntl[at(12)] = 1;   // plain ordering of the pattern, without values
  s.icntl[at(14)] = kFirstWorkspacePercent;
  s.icntl[at(24)] = 1;   // null pivots are counted (inertia) instead of failing
  s.icntl[at(33)] = 1;   // the determinant, for slogdet
  return {std::move(inst)};
}

template <typename T>
Instance<T>::~Instance() {
  if (started_) run(-2);
}

template <typename T>
Status Instance<T>::analyse(int n, const std::vector<int32_t>& irn,
                            const std::vector<int32_t>& jcn, const std::vector<int32_t>& perm) {
  s_.n = n;
  s_.nnz = static_cast<MUMPS_INT8>(irn.size());
  s_.irn = const_cast<int32_t*>(irn.data());
  s_.jcn = const_cast<int32_t*>(jcn.data());
  s_.a = nullptr;
  if (perm.empty()) {
    s_.icntl[at(7)] = kOrdering;
    s_.perm_in = nullptr;
  } else {
    // Copied into a member because s_ keeps the pointer after this call, when the caller's vector
    // may be gone.
    perm_in_ = perm;
    s_.icntl[at(7)] = 1;
    s_.perm_in = perm_in_.data();
  }
  run(1);
  return status_of(s_.info[at(1)], s_.info[at(2)], "analysis");
}

template <typename T>
std::vector<int32_t> Instance<T>::pivot_order() const {
  // No order exists before an analysis; otherwise the result is a copy, independent of the
  // instance's lifetime.
  if (s_.sym_perm == nullptr) return {};
  return std::vector<int32_t>(s_.sym_perm, s_.sym_perm + s_.n);
}

template <typename T>
StatusOr<FactorInfo> Instance<T>::factor(const T* values) {
  s_.a = reinterpret_cast<typename Api<T>::Entry*>(const_cast<T*>(values));
  for (;;) {
    run(2);
    const int info1 = s_.info[at(1)];
    // Only a workspace shortage is retried. From 20 the percentage goes 40, 80, 160, 320, 640,
    // 1280, so at most seven attempts run; the raised value stays in s_ for later factorizations
    // on this instance.
    if (!workspace_too_small(info1) || s_.icntl[at(14)] >= kMaxWorkspacePercent) break;
    s_.icntl[at(14)] = std::min(2 * std::max(s_.icntl[at(14)], 1), kMaxWorkspacePercent);
  }
  s_.a = nullptr;
  MORVANE_RETURN_IF_ERROR(status_of(s_.info[at(1)], s_.info[at(2)], "factorization"));
  FactorInfo info;
  info.negative_pivots = s_.infog[at(12)];
  info.null_pivots = s_.infog[at(28)];
  info.det_mantissa[0] = s_.rinfog[at(12)];
  info.det_mantissa[1] = is_complex_v<T> ? s_.rinfog[at(13)] : 0.0;
  info.det_exponent = s_.infog[at(34)];
  // A negative count is in millions: -3 means 3000000 entries. Widening before the product avoids
  // int overflow.
  info.factor_entries = s_.infog[at(9)] >= 0 ? s_.infog[at(9)]
                                             : -static_cast<int64_t>(s_.infog[at(9)]) * 1000000;
  info.workspace_percent = s_.icntl[at(14)];
  return info;
}

template <typename T>
Status Instance<T>::solve(T* rhs, int nrhs) {
  s_.rhs = reinterpret_cast<typename Api<T>::Entry*>(rhs);
  s_.nrhs = nrhs;
  s_.lrhs = s_.n;
  s_.icntl[at(20)] = 0;  // dense right-hand sides
  s_.icntl[at(21)] = 0;  // solution written over them
  run(3);
  s_.rhs = nullptr;
  return status_of(s_.info[at(1)], s_.info[at(2)], "solve");
}

template class Instance<double>;
template class Instance<complex128>;

}  // namespace morvane::mumps
