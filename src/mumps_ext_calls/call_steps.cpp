#include "mumps_ext_calls/call_steps.h"

#include <climits>
#include <string>

#include "common/message.h"
#include "common/token_halves.h"

namespace morvane::mumps_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    mumps::PatternRef& out) {
  std::string error;
  out = mumps::get_pattern(ai.typed_data(), aj.typed_data(), nnz, n, error);
  return out ? Status::Ok() : Status::Invalid(std::move(error));
}

Status write_inertia(const mumps::Factorization& f, int64_t n, int32_t* counts) {
  if (f.complex()) {
    return Status::Invalid("morvane(ldl): a complex symmetric matrix has no inertia");
  }
  int64_t wide[3];
  mumps::inertia_of(f, n, wide);
  for (int i = 0; i < 3; ++i) counts[i] = static_cast<int32_t>(wide[i]);
  return Status::Ok();
}

std::optional<int64_t> token_batch(const S32Buffer& token) {
  const int64_t rank = rank_of(token);
  if (rank == 1 && dim(token, 0) == 4) return 1;
  if (rank == 2 && dim(token, 1) == 4) return dim(token, 0);
  return std::nullopt;
}

Status resolve_token(const int32_t* halves, mumps::HeldFactor& out) {
  int64_t words[2];
  join_token(halves, words);
  std::string error;
  if (!mumps::lookup_token(words, out, error)) return Status::Invalid(std::move(error));
  return Status::Ok();
}

Status check_kind(std::string_view name, bool complex, ffi::DataType result) {
  if (auto type = value_type(result); type && type->complex == complex) return Status::Ok();
  std::string message = "morvane(ldl): the factor token names a ";
  message += complex ? "complex factorization but result " : "real factorization but result ";
  message += name;
  message += complex ? " is real" : " is complex";
  return Status::Invalid(std::move(message));
}

}  // namespace morvane::mumps_ext
