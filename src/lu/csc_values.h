// The values of a general matrix in the compressed-column order of its
// pattern, the order KLU and UMFPACK read. Each stored position takes the
// first COO entry at that position and then adds the later ones in COO
// order, so equal inputs give equal bits. Most patterns repeat no position:
// then every stored value is a single read, gathered so that the writes stay
// sequential however the entries are ordered, and entries given in column
// order are a plain copy. The same pass checks that the values are finite.
#pragma once

#include <cstdint>
#include <vector>

namespace morvane::lu {

struct LaterEntry {
  int32_t entry;     // COO index
  int32_t position;  // stored position it adds to
};

struct CscValuePlan {
  std::vector<int32_t> first;     // per stored position, its first COO entry
  std::vector<LaterEntry> later;  // the other entries, in COO order
  bool in_order = false;          // first[j] == j for every j and nothing later
};

// The plan of a pattern whose COO entry k lands at entry_pos[k] (-1: dropped), one of
// `stored` positions.
CscValuePlan plan_csc_values(const std::vector<int64_t>& entry_pos, int64_t stored);

// Each column's largest magnitude (|a| or |re + i im|) among the summed
// values, found in the same pass as the gather: the weak-diagonal test
// (weak_diagonal.h) then reads only the diagonal, where a pass of its own
// over the values cost as much as the gather.
struct ColumnPeaks {
  const std::vector<int32_t>& col_ptr;  // the pattern's compressed columns
  const std::vector<int32_t>& column;   // per stored position, its column
  std::vector<double>& peak;            // per column, written
};

// Writes the values of `ax` (COO order, scalar T) summed into their stored
// positions, as doubles (complex ones as pairs), and with `peaks` the
// columns' largest magnitudes; false when one of the sums is not finite, and
// then `out` and the peaks hold no meaningful values.
template <typename T>
bool gather_csc_values(const CscValuePlan& plan, const T* ax, std::vector<double>& out,
                       ColumnPeaks* peaks = nullptr);

}  // namespace morvane::lu
