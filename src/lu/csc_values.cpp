#include "lu/csc_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/scalar.h"

namespace morvane::lu {

namespace {

constexpr uint64_t kExponent = 0x7ff0000000000000ull;
constexpr uint64_t kExponentUnit = 0x0010000000000000ull;

// Bit 63 is set when the double with these bits is an infinity or a NaN:
// its exponent bits are all ones, and one more unit carries into bit 63.
// Or-ed over many values it keeps the loops free of branches (and lets the
// compiler vectorize the copy).
inline uint64_t non_finite_mark(uint64_t bits) { return (bits & kExponent) + kExponentUnit; }

inline bool no_mark(uint64_t marks) { return (marks >> 63) == 0; }

uint64_t bits_of(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Scalars of W words each, moved as words.
template <size_t W>
bool copy_checked(const uint64_t* in, size_t count, uint64_t* out) {
  uint64_t marks = 0;
  for (size_t k = 0; k < count * W; ++k) {
    out[k] = in[k];
    marks |= non_finite_mark(in[k]);
  }
  return no_mark(marks);
}

template <size_t W>
bool gather_checked(const uint64_t* in, const std::vector<int32_t>& first, uint64_t* out) {
  uint64_t marks = 0;
  for (size_t j = 0; j < first.size(); ++j) {
    const uint64_t* from = in + W * static_cast<size_t>(first[j]);
    for (size_t w = 0; w < W; ++w) {
      out[W * j + w] = from[w];
      marks |= non_finite_mark(from[w]);
    }
  }
  return no_mark(marks);
}

template <size_t W>
double magnitude(const uint64_t* words) {
  double parts[W];
  std::memcpy(parts, words, sizeof parts);
  if constexpr (W == 2) return std::hypot(parts[0], parts[1]);
  return std::fabs(parts[0]);
}

// gather_checked (or copy_checked when `in_order`), also keeping each
// column's largest magnitude.
template <size_t W>
bool gather_checked_peaks(const uint64_t* in, const std::vector<int32_t>& first, bool in_order,
                          uint64_t* out, const int32_t* column, double* peak) {
  uint64_t marks = 0;
  for (size_t j = 0; j < first.size(); ++j) {
    const uint64_t* from = in + W * (in_order ? j : static_cast<size_t>(first[j]));
    for (size_t w = 0; w < W; ++w) {
      out[W * j + w] = from[w];
      marks |= non_finite_mark(from[w]);
    }
    double& top = peak[column[j]];
    top = std::max(top, magnitude<W>(from));
  }
  return no_mark(marks);
}

// The peaks of the columns that later entries added to, from their sums.
template <size_t W>
void repeak_later(const std::vector<LaterEntry>& later, const uint64_t* out,
                  const ColumnPeaks& peaks) {
  for (const LaterEntry& e : later) {
    const auto j = static_cast<size_t>(peaks.column[static_cast<size_t>(e.position)]);
    double top = 0.0;
    for (int32_t k = peaks.col_ptr[j]; k < peaks.col_ptr[j + 1]; ++k) {
      top = std::max(top, magnitude<W>(out + W * static_cast<size_t>(k)));
    }
    peaks.peak[j] = top;
  }
}

template <typename T>
bool add_later_checked(const std::vector<LaterEntry>& later, const T* ax, T* values) {
  uint64_t marks = 0;
  // A sum of finite values can overflow, so the sums are what is checked.
  for (const LaterEntry& e : later) {
    T& v = values[e.position];
    v += ax[e.entry];
    const double* parts = reinterpret_cast<const double*>(&v);
    for (size_t w = 0; w < doubles_per<T>; ++w) marks |= non_finite_mark(bits_of(parts[w]));
  }
  return no_mark(marks);
}

}  // namespace

CscValuePlan plan_csc_values(const std::vector<int64_t>& entry_pos, int64_t stored) {
  CscValuePlan plan;
  plan.first.assign(static_cast<size_t>(stored), -1);
  for (size_t k = 0; k < entry_pos.size(); ++k) {
    // A dropped entry (the lower triangle of a symmetric matrix) adds nothing.
    if (entry_pos[k] < 0) continue;
    int32_t& first = plan.first[static_cast<size_t>(entry_pos[k])];
    if (first < 0) {
      first = static_cast<int32_t>(k);
    } else {
      plan.later.push_back({static_cast<int32_t>(k), static_cast<int32_t>(entry_pos[k])});
    }
  }
  plan.in_order = plan.later.empty();
  for (size_t j = 0; plan.in_order && j < plan.first.size(); ++j) {
    plan.in_order = plan.first[j] == static_cast<int32_t>(j);
  }
  return plan;
}

template <typename T>
bool gather_csc_values(const CscValuePlan& plan, const T* ax, std::vector<double>& out,
                       ColumnPeaks* peaks) {
  constexpr size_t W = doubles_per<T>;
  const size_t stored = plan.first.size();
  // Never empty: KLU refuses a null value array.
  out.resize(std::max<size_t>(stored, 1) * W);
  static_assert(sizeof(double) == sizeof(uint64_t));
  const auto* in = reinterpret_cast<const uint64_t*>(ax);
  auto* words = reinterpret_cast<uint64_t*>(out.data());
  if (peaks != nullptr) {
    peaks->peak.assign(peaks->col_ptr.size() - 1, 0.0);
    const bool first_finite = gather_checked_peaks<W>(in, plan.first, plan.in_order, words,
                                                      peaks->column.data(), peaks->peak.data());
    const bool later_finite =
        add_later_checked(plan.later, ax, reinterpret_cast<T*>(out.data()));
    repeak_later<W>(plan.later, words, *peaks);
    return first_finite && later_finite;
  }
  if (plan.in_order) return copy_checked<W>(in, stored, words);
  const bool first_finite = gather_checked<W>(in, plan.first, words);
  return add_later_checked(plan.later, ax, reinterpret_cast<T*>(out.data())) && first_finite;
}

template bool gather_csc_values<double>(const CscValuePlan&, const double*, std::vector<double>&,
                                        ColumnPeaks*);
template bool gather_csc_values<complex128>(const CscValuePlan&, const complex128*,
                                            std::vector<double>&, ColumnPeaks*);

}  // namespace morvane::lu
