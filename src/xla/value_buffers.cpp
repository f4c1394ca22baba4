#include "xla/value_buffers.h"

#include <algorithm>

namespace morvane {

namespace {

bool is_single(ffi::DataType t) { return t == ffi::DataType::F32 || t == ffi::DataType::C64; }

}  // namespace

std::optional<ValueType> value_type(ffi::DataType dtype) {
  switch (dtype) {
    case ffi::DataType::F32: return ValueType{false, true};
    case ffi::DataType::F64: return ValueType{false, false};
    case ffi::DataType::C64: return ValueType{true, true};
    case ffi::DataType::C128: return ValueType{true, false};
    default: return std::nullopt;
  }
}

const double* widened(const AnyBuffer& b, std::vector<double>& scratch, bool as_complex) {
  const ValueType type = *value_type(b.element_type());
  const auto count = static_cast<size_t>(b.element_count());
  if (!type.single && (type.complex || !as_complex)) {
    return static_cast<const double*>(b.untyped_data());
  }
  const size_t width = type.complex || as_complex ? 2 : 1;
  scratch.assign(count * width, 0.0);
  if (type.single) {
    const auto* src = static_cast<const float*>(b.untyped_data());
    const size_t stored = type.complex ? 2 : 1;
    for (size_t k = 0; k < count * stored; ++k) scratch[k / stored * width + k % stored] = src[k];
  } else {
    const auto* src = static_cast<const double*>(b.untyped_data());
    for (size_t k = 0; k < count; ++k) scratch[2 * k] = src[k];
  }
  return scratch.data();
}

ResultDoubles::ResultDoubles(AnyResult result) : result_(result) {
  if (is_single(result_->element_type())) {
    const size_t width = value_type(result_->element_type())->width();
    scratch_.resize(std::max<size_t>(result_->element_count() * width, 1));
    data_ = scratch_.data();
  } else {
    data_ = static_cast<double*>(result_->untyped_data());
  }
}

void ResultDoubles::finish(int64_t count) {
  if (scratch_.empty()) return;
  auto* dst = static_cast<float*>(result_->untyped_data());
  std::transform(scratch_.begin(), scratch_.begin() + count, dst,
                 [](double v) { return static_cast<float>(v); });
}

}  // namespace morvane
