#include "mumps/mumps_status.h"

#include <string>

#include "common/message.h"
#include "mumps/prefix.h"

namespace morvane::mumps {

namespace {

// INFO(2) for an allocation: a count of entries, or minus a count of
// millions of entries when the count does not fit.
std::string entries_of(int info2) {
  if (info2 >= 0) return std::to_string(info2) + " entries";
  return std::to_string(-static_cast<int64_t>(info2)) + " million entries";
}

std::string with_codes(std::string head, int info1, int info2) {
  head += numbered(" (INFO(1) = ", info1);
  head += numbered(", INFO(2) = ", info2, ")");
  return head;
}

}  // namespace

Status singular() {
  return kPrefix.internal("matrix is singular").about_matrix(MatrixFailure::kSingular);
}

Status not_finite() {
  return kPrefix.invalid("matrix values are not finite")
      .about_matrix(MatrixFailure::kUnfactorable);
}

Status status_of(int info1, int info2, const char* phase) {
  if (info1 >= 0) return Status::Ok();
  const std::string where = std::string(" during the ") + phase;
  switch (info1) {
    case -6:
    case -10:
      return singular();
    case -5:
    case -7:
    case -13:
      return kPrefix.internal("out of memory" + where + " (an allocation of " +
                              entries_of(info2) + " failed)");
    case -8:
    case -9:
    case -11:
    case -14:
    case -15:
      // Memory all the same to a caller: every memory failure says so first.
      return Status::Internal(with_codes(
          kPrefix("out of memory: workspace too small" + where + " after enlarging it to its limit"),
          info1, info2));
    case -19:
      return Status::Internal(with_codes(
          kPrefix("out of memory: the memory limit is too small" + where), info1, info2));
    case -2:
    case -16:
      return Status::Invalid(
          with_codes(kPrefix("matrix size out of MUMPS's range" + where), info1, info2));
    default:
      return Status::Internal(with_codes(kPrefix("MUMPS failed" + where), info1, info2));
  }
}

}  // namespace morvane::mumps
