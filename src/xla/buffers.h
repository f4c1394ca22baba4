// The buffers of the custom calls as the handlers read them: the typed
// buffers of the fixed calls, the buffers of any dtype of the extension
// calls, their element counts and shapes.
#pragma once

#include <cstdint>
#include <optional>

#include "xla/ffi/api/ffi.h"

namespace morvane {

namespace ffi = ::xla::ffi;

using F64Buffer = ffi::Buffer<ffi::DataType::F64>;
using S32Buffer = ffi::Buffer<ffi::DataType::S32>;
using S64Buffer = ffi::Buffer<ffi::DataType::S64>;
using F64Result = ffi::Result<F64Buffer>;
using S64Result = ffi::Result<S64Buffer>;
using S32Result = ffi::Result<S32Buffer>;
using I64Span = ffi::Span<const int64_t>;
using AnyBuffer = ffi::AnyBuffer;
using AnyResult = ffi::Result<ffi::AnyBuffer>;

template <typename B>
int64_t element_count(const B& buffer) {
  return static_cast<int64_t>(buffer.element_count());
}

template <typename B>
int64_t rank_of(const B& buffer) {
  return static_cast<int64_t>(buffer.dimensions().size());
}

template <typename B>
int64_t dim(const B& buffer, size_t axis) {
  return buffer.dimensions()[axis];
}

// Ai, Aj and Ax carry the same number of elements, whatever their shapes.
inline bool same_lengths(const S32Buffer& ai, const S32Buffer& aj, const F64Buffer& ax) {
  int64_t nnz = element_count(ai);
  return element_count(aj) == nnz && element_count(ax) == nnz;
}

// A single factor token: exactly two words, in any rank but 0.
inline bool is_single_token(const S64Buffer& token) {
  return rank_of(token) >= 1 && element_count(token) == 2;
}

// Shape of a right-hand side: (n) or (n, nrhs) unbatched, (batch, n) or
// (batch, n, nrhs) batched.
struct RhsShape {
  int64_t batch = 1;
  int64_t n = 0;
  int64_t nrhs = 1;
  int64_t block() const { return n * nrhs; }
};

// Reads the shape of b when its rank is allowed; nullopt otherwise.
template <typename B>
std::optional<RhsShape> rhs_shape(const B& b, bool batched) {
  int64_t rank = rank_of(b);
  int64_t lead = batched ? 1 : 0;
  if (rank != lead + 1 && rank != lead + 2) return std::nullopt;
  RhsShape shape;
  if (batched) shape.batch = dim(b, 0);
  shape.n = dim(b, lead);
  shape.nrhs = rank == lead + 2 ? dim(b, lead + 1) : 1;
  return shape;
}

}  // namespace morvane
