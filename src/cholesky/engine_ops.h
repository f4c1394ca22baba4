// The two steps every Cholesky call begins with, reporting failures with the
// codes the callers return: a pattern that cannot be found or built is an
// invalid argument, a failed numeric factorization an internal error.
// Require engine_mutex() and a started context.
#pragma once

#include <cstdint>
#include <string>

#include "cholesky/numeric.h"
#include "cholesky/pattern.h"
#include "common/status.h"

namespace morvane::chol {

struct CooIndex {
  const int32_t* ai;
  const int32_t* aj;
  int64_t nnz;
  int64_t n;
};

template <typename T>
inline constexpr int xtype_of = is_complex_v<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;

inline Status lookup_pattern(const CooIndex& m, CholPattern*& out, int xtype = CHOLMOD_REAL) {
  std::string message;
  out = find_or_create_pattern(m.ai, m.aj, m.nnz, m.n, message, xtype);
  return out ? Status::Ok() : Status::Invalid(std::move(message));
}

template <typename T>
Status factorize(CholPattern& p, const T* ax) {
  std::string message;
  return ensure_numeric(p, ax, p.nnz(), message) ? Status::Ok()
                                                 : Status::Internal(std::move(message));
}

// The pattern, then the numeric factorization of these values.
template <typename T>
Status acquire(const CooIndex& m, const T* ax, CholPattern*& out) {
  Status s = lookup_pattern(m, out, xtype_of<T>);
  return s.ok() ? factorize(*out, ax) : s;
}

}  // namespace morvane::chol
