// Index arguments of the NumPy functions. nanobind converts an int64 (or
// uint32/uint64) array to int32 by a cast that wraps around, so 2^32 would
// silently become 0. Such arrays pass through NumPy first, with every index
// outside the int32 range replaced by -1, which the engine then refuses as
// out of range; int32 arrays are taken as they are.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace morvane::module {

using IndexArray =
    nanobind::ndarray<const int32_t, nanobind::shape<-1>, nanobind::c_contig,
                      nanobind::device::cpu>;

struct Int32Indices : IndexArray {
  Int32Indices() = default;
  explicit Int32Indices(const IndexArray& a) : IndexArray(a) {}
};

// A NumPy array of the argument's values as int32, out-of-range ones as -1;
// an empty handle when the argument is not an integer array that can wrap.
nanobind::object clamp_wide_indices(nanobind::handle src);

}  // namespace morvane::module

namespace nanobind::detail {

template <>
struct type_caster<morvane::module::Int32Indices> {
  using Inner = make_caster<morvane::module::IndexArray>;
  NB_TYPE_CASTER(morvane::module::Int32Indices, Inner::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    Inner inner;
    const auto exact = static_cast<uint8_t>(flags & ~static_cast<uint8_t>(cast_flags::convert));
    if (inner.from_python(src, exact, cleanup)) return take(inner);
    if (flags & static_cast<uint8_t>(cast_flags::convert)) {
      object clamped = morvane::module::clamp_wide_indices(src);
      if (clamped.is_valid()) {
        if (!inner.from_python(clamped, exact, cleanup)) return false;
        cleanup->append(clamped.release().ptr());
        return take(inner);
      }
    }
    return inner.from_python(src, flags, cleanup) && take(inner);
  }

 private:
  bool take(Inner& inner) {
    value = morvane::module::Int32Indices(inner.value);
    return true;
  }
};

}  // namespace nanobind::detail
