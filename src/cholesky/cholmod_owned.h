// Ownership of CHOLMOD objects: each is freed with CHOLMOD's own free
// routine on the engine's common block.
#pragma once

#include <cholmod.h>

#include "cholesky/context.h"
#include "common/owned_handle.h"

namespace morvane::chol {

inline void cholmod_release(cholmod_factor** p) { cholmod_free_factor(p, common()); }
inline void cholmod_release(cholmod_sparse** p) { cholmod_free_sparse(p, common()); }
inline void cholmod_release(cholmod_dense** p) { cholmod_free_dense(p, common()); }

using FactorPtr = OwnedHandle<cholmod_factor, cholmod_release>;
using SparsePtr = OwnedHandle<cholmod_sparse, cholmod_release>;
using DensePtr = OwnedHandle<cholmod_dense, cholmod_release>;

}  // namespace morvane::chol
