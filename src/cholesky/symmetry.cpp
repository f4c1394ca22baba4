#include "cholesky/symmetry.h"

#include "cholesky/pattern.h"
#include "cholesky/prefix.h"

namespace morvane::chol {

namespace {

constexpr UpperReader kReader{kPrefix, "the Cholesky functions", /*hermitian=*/true};

}  // namespace

const SymmetryPlan& symmetry_plan(const CholPattern& p) {
  return morvane::symmetry_plan(p.symmetry, p.ai_copy.data(), p.aj_copy.data(), p.nnz());
}

template <typename T>
Status check_symmetric(const CholPattern& p, const T* ax, double rtol) {
  return morvane::check_symmetric(symmetry_plan(p), ax, p.nnz(), rtol, kReader);
}

template Status check_symmetric(const CholPattern&, const double*, double);
template Status check_symmetric(const CholPattern&, const complex128*, double);

Status check_entries_answerable(const CholPattern& p) {
  for (const MirrorPair& pair : symmetry_plan(p).pairs) {
    if (pair.mirror >= 0) continue;
    const std::string mirror = entry_position(pair.j, pair.i);
    return kPrefix.invalid(
        "the selected inverse cannot be read at entry " + entry_position(pair.i, pair.j) +
        ", which lies below the diagonal while its mirror " + mirror +
        " is not stored: A^-1 is computed on the factor's filled pattern, which holds the "
        "mirrors of A's own entries only; store " + mirror +
        " as well (a zero will do), or read A^-1 there instead (it is the same value, "
        "conjugated for a Hermitian matrix)");
  }
  return Status::Ok();
}

}  // namespace morvane::chol
