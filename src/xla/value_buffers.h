// Value operands and results of the extension calls, which take float32,
// float64, complex64 and complex128 alike. The engines compute in double
// precision: single-precision operands are widened on the way in and
// results narrowed on the way out; 64-bit buffers are used in place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "xla/buffers.h"

namespace morvane {

struct ValueType {
  bool complex = false;
  bool single = false;  // float32 or complex64
  // Doubles per element once widened.
  int64_t width() const { return complex ? 2 : 1; }
};

// The value type of a float32/float64/complex64/complex128 dtype; nullopt
// for any other.
std::optional<ValueType> value_type(ffi::DataType dtype);

// The buffer's elements as doubles (complex ones as pairs): the buffer's own
// memory when it holds 64-bit scalars, else a widened copy in `scratch`.
// With `as_complex`, a real buffer is widened to (value, 0) pairs.
const double* widened(const AnyBuffer& b, std::vector<double>& scratch,
                      bool as_complex = false);

// Where an engine writes a result: the result buffer itself when it holds
// 64-bit scalars, else a scratch array that finish() narrows into it.
class ResultDoubles {
 public:
  explicit ResultDoubles(AnyResult result);
  double* data() { return data_; }
  // Narrows the first `count` doubles into a single-precision result.
  void finish(int64_t count);

 private:
  AnyResult result_;
  std::vector<double> scratch_;
  double* data_;
};

}  // namespace morvane
