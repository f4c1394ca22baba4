// The engine method "auto" picks for a pattern, from KLU's analysis of it.
//
// KLU factors each block of the block triangular form left-looking, one
// column at a time, with no dense kernels: unbeatable when the factors stay
// about as sparse as A (circuits, networks, most Newton-loop Jacobians) but
// slow once fill makes columns dense (2-D and 3-D meshes), where UMFPACK's
// multifrontal BLAS-3 kernels win. The rule, measured on both families
// (bench/bench_lu_engines.py), takes UMFPACK when KLU's estimate of the
// factorization's flops per entry of A exceeds kUmfpackFlopsPerEntry and the
// largest diagonal block has at least kUmfpackMinBlock rows. Circuits stay
// near 5 flops per entry. On 2-D convection-diffusion meshes UMFPACK's
// factorization matches KLU's refactorization near 800 flops per entry
// (n = 2·10^4) and is 1.3x faster at 1100 (n = 4·10^4); 3-D meshes pass
// 1000 flops per entry near n = 1700, where the two are still even.
#pragma once

#include <cstdint>

#include <klu.h>

#include "lu/numeric_entry.h"

namespace morvane::lu {

inline constexpr double kUmfpackFlopsPerEntry = 1000.0;
inline constexpr int kUmfpackMinBlock = 2000;

Engine choose_engine(const klu_symbolic& s, int64_t nnz);

// For values with weak diagonals (weak_diagonal.h), which both engines
// factor with a column ordering: UMFPACK from kWeakUmfpackFlopsPerEntry of
// the same estimate (made for the diagonal, it still ranks the patterns).
// Measured on bench/kkt_matrices.py, new values per call: MPC steps (27
// flops per entry) factor in 0.33 s with KLU against 0.50 s with UMFPACK
// (n = 10^5); the grid QP from 122 flops per entry (n = 3725) and Stokes
// from 220 (n = 2640) are as fast or faster with UMFPACK, 2x at n = 2·10^4.
inline constexpr double kWeakUmfpackFlopsPerEntry = 100.0;

Engine choose_engine_weak(const klu_symbolic& s, int64_t nnz);

}  // namespace morvane::lu
