// The worker pool's size, and what a report needs about threads.
#include "module/module_parts.h"

#include <cstdint>
#include <stdexcept>

#include "threads/blas_budget.h"
#include "threads/worker_pool.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

void set_num_threads(int64_t k) {
  if (k < 1) throw std::invalid_argument("morvane: num_threads must be at least 1");
  if (k > 1 << 16) throw std::invalid_argument("morvane: num_threads must be at most 65536");
  threads::set_num_threads(static_cast<int>(k));
}

nb::dict thread_info() {
  nb::dict out;
  out["num_threads"] = threads::num_threads();
  out["affinity_cpus"] = threads::affinity_cpus();
  out["default_num_threads"] = threads::default_num_threads();
  out["solo_blas_threads"] = threads::solo_blas_threads();
  out["computing_threads"] = threads::computing_threads();
  return out;
}

}  // namespace

void def_thread_functions(nb::module_& ext) {
  ext.def("set_num_threads", &set_num_threads, nb::arg("k"),
          "Threads a batched call may use (>= 1; 1 runs batches sequentially).");
  ext.def("num_threads", [] { return threads::num_threads(); },
          "Threads a batched call may use.");
  ext.def("thread_info", &thread_info,
          "The pool's size, the process's CPUs, the default size (MORVANE_NUM_THREADS or "
          "the CPUs), the BLAS threads a lone computation gets, and the threads computing "
          "now, as a dict.");
}

}  // namespace morvane::module
