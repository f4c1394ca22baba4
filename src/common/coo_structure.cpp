/*
 * Checks COO indices and turns them into compressed columns by sorting (column, row) triples that
 * remember their original entry number. Duplicates end up adjacent, so one pass over the sorted
 * list gives each distinct position a number and maps every kept entry to it. The compression does
 * no bounds checks of its own, so indices have to pass the check first.
 */
#include "common/coo_structure.h"

#include <algorithm>
#include <climits>
#include <string>

namespace morvane {

namespace {

struct Triple {
  int32_t row, col;
  int64_t k;
};

std::vector<Triple> sorted_triples(const int32_t* ai, const int32_t* aj, int64_t nnz,
                                   bool upper_only) {
  std::vector<Triple> triples;
  triples.reserve(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    if (!upper_only || ai[k] <= aj[k]) triples.push_back({ai[k], aj[k], k});
  }
  // Duplicates compare equal and may come out in any order, which is harmless because they receive
  // the same position.
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });
  return triples;
}

bool starts_position(const std::vector<Triple>& t, size_t q) {
  return q == 0 || t[q].row != t[q - 1].row || t[q].col != t[q - 1].col;
}

}  // namespace

Status check_coo_indices(const CooIndex& coo, Prefix prefix, std::string_view library) {
  std::string tail = " exceeds the int32 index range of ";
  tail += library;
  if (coo.n > INT32_MAX || coo.n < INT32_MIN) {
    return Status::Invalid(numbered(prefix("matrix dimension "), coo.n, tail));
  }
  if (coo.nnz > INT32_MAX) return Status::Invalid(numbered(prefix("entry count "), coo.nnz, tail));
  // With n <= 0 any entry fails here, but an empty pattern passes.
  for (int64_t k = 0; k < coo.nnz; ++k) {
    if (coo.ai[k] < 0 || coo.ai[k] >= coo.n || coo.aj[k] < 0 || coo.aj[k] >= coo.n) {
      return Status::Invalid(
          numbered(prefix("COO index out of range for matrix dimension "), coo.n));
    }
  }
  return Status::Ok();
}

CscStructure compress_coo(const int32_t* ai, const int32_t* aj, int64_t nnz,
                          int64_t n, bool upper_only) {
  const std::vector<Triple> t = sorted_triples(ai, aj, nnz, upper_only);
  CscStructure s;
  for (size_t q = 0; q < t.size(); ++q) s.unique_nnz += starts_position(t, q) ? 1 : 0;
  // n <= 0 reaches only the solvers' own refusal; keep the arrays non-empty.
  s.col_ptr.assign(static_cast<size_t>(std::max<int64_t>(n + 1, 1)), 0);
  s.row_idx.assign(static_cast<size_t>(std::max<int64_t>(s.unique_nnz, 1)), 0);
  // Entries below the diagonal that upper_only drops never reach the loop below and keep -1.
  s.entry_pos.assign(static_cast<size_t>(nnz), -1);
  int64_t pos = -1;
  for (size_t q = 0; q < t.size(); ++q) {
    if (starts_position(t, q)) {
      ++pos;
      s.row_idx[pos] = t[q].row;
      // Counts go one slot late so that the running sum turns them into column starts. For n = 2
      // and entries (0,0), (1,1), (0,0), the counts 0,1,1 become 0,1,2 and entry_pos is 0,1,0.
      ++s.col_ptr[t[q].col + 1];
    }
    s.entry_pos[t[q].k] = pos;
  }
  for (int64_t j = 0; j < n; ++j) s.col_ptr[j + 1] += s.col_ptr[j];
  return s;
}

}  // namespace morvane
