#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// set_lu_cache_size, set_num_cache_size.
void def_cache_size_setters(nanobind::module_& m);
// factorization_count, clear_cache, cache_size, set_supernodal.
void def_cache_queries(nanobind::module_& m);

}  // namespace morvane::module
