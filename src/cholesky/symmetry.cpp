#include "cholesky/symmetry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "cholesky/pattern.h"
#include "cholesky/prefix.h"

namespace morvane::chol {

namespace {

using Key = std::pair<int32_t, int32_t>;

void build(const CholPattern& p, SymmetryPlan& plan) {
  const auto nnz = static_cast<size_t>(p.nnz());
  const int32_t* ai = p.ai_copy.data();
  const int32_t* aj = p.aj_copy.data();
  bool lower = false, upper = false;
  for (size_t k = 0; k < nnz; ++k) {
    lower = lower || ai[k] > aj[k];
    upper = upper || ai[k] < aj[k];
  }
  plan.lower_only = lower && !upper;
  if (!lower) return;
  std::vector<int64_t> order(nnz);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return Key{ai[a], aj[a]} < Key{ai[b], aj[b]};
  });
  std::vector<Key> keys;
  plan.position.assign(nnz, 0);
  for (int64_t k : order) {
    const Key key{ai[k], aj[k]};
    if (keys.empty() || keys.back() != key) keys.push_back(key);
    plan.position[k] = static_cast<int64_t>(keys.size()) - 1;
  }
  plan.positions = static_cast<int64_t>(keys.size());
  auto find = [&](int32_t r, int32_t c) -> int64_t {
    auto it = std::lower_bound(keys.begin(), keys.end(), Key{r, c});
    return it != keys.end() && *it == Key{r, c} ? it - keys.begin() : -1;
  };
  for (int64_t q = 0; q < plan.positions; ++q) {
    const auto [r, c] = keys[q];
    if (r > c) plan.pairs.push_back({q, find(c, r), find(r, r), find(c, c), r, c});
  }
}

std::string number(double v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

std::string number(const complex128& v) {
  std::string out = "(" + number(v.real());
  if (!(v.imag() < 0) || std::isnan(v.imag())) out += "+";
  return out + number(v.imag()) + "j)";
}

std::string position(int32_t i, int32_t j) {
  return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

constexpr std::string_view kHowToGive =
    "give the upper triangle alone or the full symmetric matrix, or use lu_solve for a general "
    "matrix";

template <typename T>
Status refusal(const SymmetryPlan& plan, const MirrorPair& pair, const T& a, const T& mirror) {
  const std::string lower = position(pair.i, pair.j);
  const std::string upper = position(pair.j, pair.i);
  constexpr bool hermitian = is_complex_v<T>;
  const std::string_view kind = hermitian ? "Hermitian" : "symmetric";
  std::string text;
  if (plan.lower_only) {
    text = "every off-diagonal entry lies below the diagonal (a lower triangle, as "
           "scipy.sparse.tril gives), but the Cholesky functions read the upper triangle "
           "(row <= col): entry " + lower + " holds " + number(a) + " and its mirror " + upper +
           " is not stored; give the upper triangle (this one's transpose" +
           std::string(hermitian ? ", conjugated" : "") + ") or the full " + std::string(kind) +
           " matrix";
  } else if (pair.mirror < 0) {
    text = "entry " + lower + " below the diagonal holds " + number(a) + " but its mirror " +
           upper + " is not stored, and the Cholesky functions read only the upper triangle "
           "(row <= col) of a " + std::string(kind) + " matrix, so it would be ignored; " +
           std::string(kHowToGive);
  } else {
    text = "the matrix is not " + std::string(kind) + ": entry " + lower + " holds " +
           number(a) + " but its mirror " + upper + " holds " + number(conj_of(mirror)) +
           (hermitian ? " (they must be each other's conjugates)" : "") +
           "; the Cholesky functions read the upper triangle (row <= col) of a " +
           std::string(kind) + " matrix; " + std::string(kHowToGive);
  }
  return kPrefix.invalid(text);
}

double diagonal_scale(const double* diag_i, const double* diag_j) {
  if (diag_i == nullptr || diag_j == nullptr) return 0.0;
  return std::sqrt(std::fabs(*diag_i) * std::fabs(*diag_j));
}

}  // namespace

void SymmetryPlan::release() {
  built.store(false);
  lower_only = false;
  std::vector<int64_t>().swap(position);
  std::vector<MirrorPair>().swap(pairs);
  positions = 0;
}

const SymmetryPlan& symmetry_plan(const CholPattern& p) {
  SymmetryPlan& plan = p.symmetry;
  if (!plan.built.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(plan.build_mutex);
    if (!plan.built.load(std::memory_order_relaxed)) {
      build(p, plan);
      plan.built.store(true, std::memory_order_release);
    }
  }
  return plan;
}

template <typename T>
Status check_symmetric(const CholPattern& p, const T* ax, double rtol) {
  const SymmetryPlan& plan = symmetry_plan(p);
  if (!plan.needed()) return Status::Ok();
  // Each thread sums into its own scratch: calls on one pattern run at once.
  thread_local std::vector<double> scratch;
  scratch.assign(static_cast<size_t>(plan.positions) * doubles_per<T>, 0.0);
  T* sums = as_scalars<T>(scratch.data());
  const auto nnz = static_cast<size_t>(p.nnz());
  for (size_t k = 0; k < nnz; ++k) {
    if (!is_finite(ax[k])) {
      return kPrefix.invalid("matrix values are not finite")
          .about_matrix(MatrixFailure::kUnfactorable);
    }
    sums[plan.position[k]] += ax[k];
  }
  // The real part of a diagonal entry: a Hermitian matrix's diagonal is
  // real, its imaginary part ignored as CHOLMOD's factorization ignores it.
  auto diag = [&](int64_t q) -> const double* {
    return q < 0 ? nullptr : reinterpret_cast<const double*>(sums + q);
  };
  for (const MirrorPair& pair : plan.pairs) {
    const T a = sums[pair.lower];
    const T mirror = pair.mirror >= 0 ? conj_of(sums[pair.mirror]) : T{};
    const double scale = std::max({std::abs(a), std::abs(mirror),
                                   diagonal_scale(diag(pair.diag_i), diag(pair.diag_j))});
    if (!(std::abs(a - mirror) <= rtol * scale)) return refusal(plan, pair, a, mirror);
  }
  return Status::Ok();
}

template Status check_symmetric(const CholPattern&, const double*, double);
template Status check_symmetric(const CholPattern&, const complex128*, double);

Status check_entries_answerable(const CholPattern& p) {
  for (const MirrorPair& pair : symmetry_plan(p).pairs) {
    if (pair.mirror >= 0) continue;
    return kPrefix.invalid(
        "the selected inverse cannot be read at entry " + position(pair.i, pair.j) +
        ", which lies below the diagonal while its mirror " + position(pair.j, pair.i) +
        " is not stored: A^-1 is computed on the factor's filled pattern, which holds the "
        "mirrors of A's own entries only; store " + position(pair.j, pair.i) +
        " as well (a zero will do), or read A^-1 there instead (it is the same value, "
        "conjugated for a Hermitian matrix)");
  }
  return Status::Ok();
}

}  // namespace morvane::chol
