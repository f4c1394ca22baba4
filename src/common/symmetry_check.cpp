#include "common/symmetry_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

namespace morvane {

namespace {

using Key = std::pair<int32_t, int32_t>;

void build(SymmetryPlan& plan, const int32_t* ai, const int32_t* aj, int64_t count) {
  const auto nnz = static_cast<size_t>(count);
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

constexpr std::string_view kHowToGive =
    "give the upper triangle alone or the full symmetric matrix, or use lu_solve for a general "
    "matrix";

// `mirror` as the reader relates it to a (conjugated for a Hermitian one).
template <typename T>
Status refusal(const SymmetryPlan& plan, const MirrorPair& pair, const T& a, const T& mirror,
               const UpperReader& reader) {
  const std::string lower = entry_position(pair.i, pair.j);
  const std::string upper = entry_position(pair.j, pair.i);
  const bool hermitian = is_complex_v<T> && reader.hermitian;
  const std::string kind = hermitian ? "Hermitian" : "symmetric";
  const std::string functions(reader.functions);
  std::string text;
  if (plan.lower_only) {
    text = "every off-diagonal entry lies below the diagonal (a lower triangle, as "
           "scipy.sparse.tril gives), but " + functions + " read the upper triangle "
           "(row <= col): entry " + lower + " holds " + number(a) + " and its mirror " + upper +
           " is not stored; give the upper triangle (this one's transpose" +
           std::string(hermitian ? ", conjugated" : "") + ") or the full " + kind + " matrix";
  } else if (pair.mirror < 0) {
    text = "entry " + lower + " below the diagonal holds " + number(a) + " but its mirror " +
           upper + " is not stored, and " + functions + " read only the upper triangle "
           "(row <= col) of a " + kind + " matrix, so it would be ignored; " +
           std::string(kHowToGive);
  } else {
    text = "the matrix is not " + kind + ": entry " + lower + " holds " + number(a) +
           " but its mirror " + upper + " holds " +
           number(hermitian ? conj_of(mirror) : mirror) +
           (hermitian ? " (they must be each other's conjugates)" : "") + "; " + functions +
           " read the upper triangle (row <= col) of a " + kind + " matrix; " +
           std::string(kHowToGive);
  }
  return reader.prefix.invalid(text);
}

// The scale of a diagonal entry: the real part of a Hermitian matrix's
// (its imaginary part ignored, as the factorization ignores it), the
// modulus of a complex symmetric one's.
template <typename T>
double diagonal_magnitude(const T& d, bool hermitian) {
  if constexpr (is_complex_v<T>) {
    return hermitian ? std::fabs(d.real()) : std::abs(d);
  } else {
    return std::fabs(d);
  }
}

}  // namespace

std::string entry_position(int32_t i, int32_t j) {
  return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

void SymmetryPlan::release() {
  built.store(false);
  lower_only = false;
  std::vector<int64_t>().swap(position);
  std::vector<MirrorPair>().swap(pairs);
  positions = 0;
}

const SymmetryPlan& symmetry_plan(SymmetryPlan& plan, const int32_t* ai, const int32_t* aj,
                                  int64_t nnz) {
  if (!plan.built.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(plan.build_mutex);
    if (!plan.built.load(std::memory_order_relaxed)) {
      build(plan, ai, aj, nnz);
      plan.built.store(true, std::memory_order_release);
    }
  }
  return plan;
}

template <typename T>
Status check_symmetric(const SymmetryPlan& plan, const T* ax, int64_t count, double rtol,
                       const UpperReader& reader) {
  if (!plan.needed()) return Status::Ok();
  // Each thread sums into its own scratch: calls on one pattern run at once.
  thread_local std::vector<double> scratch;
  scratch.assign(static_cast<size_t>(plan.positions) * doubles_per<T>, 0.0);
  T* sums = as_scalars<T>(scratch.data());
  const auto nnz = static_cast<size_t>(count);
  for (size_t k = 0; k < nnz; ++k) {
    if (!is_finite(ax[k])) {
      return reader.prefix.invalid("matrix values are not finite")
          .about_matrix(MatrixFailure::kUnfactorable);
    }
    sums[plan.position[k]] += ax[k];
  }
  const bool hermitian = reader.hermitian;
  auto diagonal_scale = [&](int64_t qi, int64_t qj) {
    if (qi < 0 || qj < 0) return 0.0;
    return std::sqrt(diagonal_magnitude(sums[qi], hermitian) *
                     diagonal_magnitude(sums[qj], hermitian));
  };
  for (const MirrorPair& pair : plan.pairs) {
    const T a = sums[pair.lower];
    T mirror{};
    if (pair.mirror >= 0) mirror = hermitian ? conj_of(sums[pair.mirror]) : sums[pair.mirror];
    const double scale = std::max({std::abs(a), std::abs(mirror),
                                   diagonal_scale(pair.diag_i, pair.diag_j)});
    if (!(std::abs(a - mirror) <= rtol * scale)) {
      return refusal(plan, pair, a, mirror, reader);
    }
  }
  return Status::Ok();
}

template Status check_symmetric(const SymmetryPlan&, const double*, int64_t, double,
                                const UpperReader&);
template Status check_symmetric(const SymmetryPlan&, const complex128*, int64_t, double,
                                const UpperReader&);

}  // namespace morvane
