// The loaded versions (MUMPS's from an instance's VERSION_NUMBER) can differ
// from the compiled ones when another copy of
// a library is found at run time (a different distribution release, or a
// wheel's copy shadowed by LD_LIBRARY_PATH), which is worth seeing in a
// report.
#include "module/module_parts.h"

#include <cstdarg>
#include <cstdio>
#include <regex>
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

// What each library can tell of its loaded version. SuiteSparse_version
// gives the package's, cholmod_version CHOLMOD's; KLU has klu_version from
// KLU 2 (SuiteSparse 7) on, and nothing before, so its loaded version is
// left out then ("" here). UMFPACK before version 6 has no version function
// either, but its report of the control settings starts with its version,
// printed through SuiteSparse's printf hook, which is borrowed for it.
std::string klu_loaded_version() {
#if KLU_MAIN_VERSION >= 2
  int v[3];
  klu_version(v);
  return dotted(v);
#else
  return "";
#endif
}

#ifdef MORVANE_WITH_UMFPACK
std::string* captured_report = nullptr;

int capture_report(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (captured_report != nullptr && written > 0) captured_report->append(buf);
  return written;
}

std::string umfpack_loaded_version() {
  double control[UMFPACK_CONTROL];
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 2;
  std::string report;
  captured_report = &report;
#if SUITESPARSE_MAIN_VERSION >= 7
  auto* saved = SuiteSparse_config_printf_func_get();
  SuiteSparse_config_printf_func_set(capture_report);
  umfpack_di_report_control(control);
  SuiteSparse_config_printf_func_set(saved);
#else
  auto* saved = SuiteSparse_config.printf_func;
  SuiteSparse_config.printf_func = capture_report;
  umfpack_di_report_control(control);
  SuiteSparse_config.printf_func = saved;
#endif
  captured_report = nullptr;
  std::smatch match;
  static const std::regex version(R"(UMFPACK V(\d+)\.(\d+)\.(\d+))");
  if (!std::regex_search(report, match, version)) return "";
  return match[1].str() + "." + match[2].str() + "." + match[3].str();
}
#endif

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
  out["klu"] = klu_loaded_version();
  out["klu_compiled"] = dotted(KLU_MAIN_VERSION, KLU_SUB_VERSION, KLU_SUBSUB_VERSION);
#ifdef MORVANE_WITH_UMFPACK
  out["umfpack"] = umfpack_loaded_version();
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
