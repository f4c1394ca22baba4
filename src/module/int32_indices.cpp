#include "module/int32_indices.h"

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane::module {

nb::object clamp_wide_indices(nb::handle src) {
  try {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object values = np.attr("asarray")(src);
    nb::object dtype = values.attr("dtype");
    const std::string kind = nb::str(dtype.attr("kind")).c_str();
    const auto itemsize = nb::cast<int64_t>(dtype.attr("itemsize"));
    const bool can_wrap = (kind == "i" && itemsize > 4) || (kind == "u" && itemsize >= 4);
    if (!can_wrap) return nb::object();
    nb::object outside = values.attr("__gt__")(INT32_MAX);
    if (kind == "i") outside = outside.attr("__or__")(values.attr("__lt__")(INT32_MIN));
    // Out-of-range entries are replaced after the test, so the int64 view's
    // own wrap-around of huge unsigned values never matters.
    nb::object wide = values.attr("astype")(np.attr("int64"));
    nb::object safe = np.attr("where")(outside, -1, wide);
    return np.attr("ascontiguousarray")(safe, "dtype"_a = np.attr("int32"));
  } catch (...) {
    // Not an array NumPy understands: nanobind's own conversion decides.
    PyErr_Clear();
    return nb::object();
  }
}

}  // namespace morvane::module
