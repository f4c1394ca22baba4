// The parts of morvane_cpp, each defined in the file named after it, and
// put together by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// capsules.cpp: the 21 capsule getters, in the order of the handler table,
// and the extension handlers as a dict name -> capsule.
void def_capsule_getters(nanobind::module_& m);
nanobind::dict extension_handler_capsules();

// cache_controls.cpp: set_lu_cache_size, set_num_cache_size; then
// factorization_count, clear_cache, cache_size, set_supernodal.
void def_cache_size_setters(nanobind::module_& m);
void def_cache_queries(nanobind::module_& m);

// numpy_functions.cpp: solve_np, logdet_np, selinv_np.
void def_numpy_functions(nanobind::module_& m);

// lu_functions.cpp: the LU native functions of morvane_cpp._ext, the pattern
// analysis behind method="auto" and the number of factorizations the
// extension calls keep.
void def_lu_functions(nanobind::module_& ext);

// held_factors.cpp: the capacity of the extension layer's held factors of
// both engines, their number, and the default capacity.
void def_held_factor_functions(nanobind::module_& ext);

// thread_functions.cpp: the worker pool's size (set_num_threads,
// num_threads) and thread_info of morvane_cpp._ext.
void def_thread_functions(nanobind::module_& ext);

// runtime_info.cpp: what a bug report needs from the native side: the
// SuiteSparse versions compiled in and loaded, the OpenBLAS build and thread
// count, the supernodal setting.
nanobind::dict runtime_info();

}  // namespace morvane::module
