// The loaded versions (MUMPS's from an instance's VERSION_NUMBER) can differ
// from the compiled ones when another copy of
// a library is found at run time (a different distribution release, or a
// wheel's copy shadowed by LD_LIBRARY_PATH), which is worth seeing in a
// report.
#include "module/module_parts.h"

#include <string>

#include <nanobind/stl/string.h>

#include <SuiteSparse_config.h>
#include <cholmod.h>
#include <klu.h>
#ifdef MORVANE_WITH_UMFPACK
#include <umfpack.h>
#endif

#include "cholesky/chol_engine.h"
#include "mumps/mumps_engine.h"

namespace nb = nanobind;

// OpenBLAS's own queries, declared here because its cblas.h lives in a
// directory that depends on the threading variant installed.
extern "C" {
int openblas_get_num_threads(void);
char* openblas_get_config(void);
char* openblas_get_corename(void);
}

namespace morvane::module {

namespace {

std::string dotted(int main, int sub, int subsub) {
  return std::to_string(main) + "." + std::to_string(sub) + "." + std::to_string(subsub);
}

std::string dotted(const int (&v)[3]) { return dotted(v[0], v[1], v[2]); }

void add_suitesparse(nb::dict& out) {
  int v[3];
  SuiteSparse_version(v);
  out["suitesparse"] = dotted(v);
  out["suitesparse_compiled"] =
      dotted(SUITESPARSE_MAIN_VERSION, SUITESPARSE_SUB_VERSION, SUITESPARSE_SUBSUB_VERSION);
  cholmod_version(v);
  out["cholmod"] = dotted(v);
  out["cholmod_compiled"] =
      dotted(CHOLMOD_MAIN_VERSION, CHOLMOD_SUB_VERSION, CHOLMOD_SUBSUB_VERSION);
  out["klu_compiled"] = dotted(KLU_MAIN_VERSION, KLU_SUB_VERSION, KLU_SUBSUB_VERSION);
#ifdef MORVANE_WITH_UMFPACK
  out["umfpack_compiled"] =
      dotted(UMFPACK_MAIN_VERSION, UMFPACK_SUB_VERSION, UMFPACK_SUBSUB_VERSION);
#endif
}

void add_openblas(nb::dict& out) {
  out["openblas_config"] = std::string(openblas_get_config());
  out["openblas_core"] = std::string(openblas_get_corename());
  out["blas_threads"] = openblas_get_num_threads();
}

}  // namespace

nb::dict runtime_info() {
  nb::dict out;
  add_suitesparse(out);
  add_openblas(out);
  out["supernodal"] = chol::supernodal();
  out["mumps"] = mumps::loaded_version();
  out["mumps_compiled"] = mumps::compiled_version();
  return out;
}

}  // namespace morvane::module
