#include "module/module_parts.h"

#include <cstdint>
#include <stdexcept>

#include <nanobind/ndarray.h>

#include "lu/lu_analysis.h"
#include "lu/lu_engine.h"
#include "module/int32_indices.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

nb::dict lu_analysis(IndexArray rows, IndexArray cols, int64_t n) {
  if (rows.shape(0) != cols.shape(0)) {
    throw std::invalid_argument("rows and cols must have the same length");
  }
  const CooIndex coo{rows.data(), cols.data(), static_cast<int64_t>(rows.shape(0)), n};
  StatusOr<lu::PatternAnalysis> analysis = [&] {
    nb::gil_scoped_release release;
    return lu::analyse_pattern(coo);
  }();
  if (!analysis.ok()) throw std::invalid_argument(analysis.status().message());
  const lu::PatternAnalysis& a = *analysis;
  nb::dict out;
  out["n"] = a.n;
  out["nnz"] = a.nnz;
  out["nblocks"] = a.nblocks;
  out["maxblock"] = a.maxblock;
  out["lnz"] = a.lnz;
  out["unz"] = a.unz;
  out["est_flops"] = a.est_flops;
  out["auto"] = a.auto_engine == lu::Engine::kKlu ? "klu" : "umfpack";
  return out;
}

void set_lu_api_cache_size(uint64_t size) { lu::set_api_cache_limit(size); }

}  // namespace

void def_lu_functions(nb::module_& ext) {
  ext.def("lu_analysis", &lu_analysis, nb::arg("rows"), nb::arg("cols"), nb::arg("n"),
          "KLU's analysis of the pattern (cached like any other) and the engine "
          "method=\"auto\" picks for it.");
  ext.def("set_lu_api_cache_size", &set_lu_api_cache_size, nb::arg("size"),
          "LU factorizations the extension calls keep per pattern (2 by default, "
          "0 acts as 1), within set_lu_cache_size.");
}

}  // namespace morvane::module
