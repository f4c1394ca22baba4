// The worker pool's size, and what a report needs about threads.
#include "module/module_parts.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "threads/blas_budget.h"
#include "threads/worker_pool.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

// The lower bound is tested before the value is narrowed to int, so zero and negative counts never
// reach the pool.
void set_num_threads(int64_t k) {
  if (k < 1) throw std::invalid_argument("morvane: num_threads must be at least 1");
  // The shift binds before the comparison, so 65536 itself passes, and every accepted k fits the
  // int it is cast to.
  if (k > 1 << 16) throw std::invalid_argument("morvane: num_threads must be at most 65536");
  threads::set_num_threads(static_cast<int>(k));
}

void set_min_parallel_unit_us(double us) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper bound keeps the product below at 1e15 nanoseconds, within int64_t.
  if (!(us >= 0.0 && us <= 1e12)) {
    throw std::invalid_argument("morvane: min_parallel_unit_us must be between 0 and 1e12");
  }
  // The cast drops fractions of a nanosecond: 200 microseconds become 200000 ns, while 0.0005
  // becomes 0, the same as passing 0.
  threads::set_min_parallel_unit(std::chrono::nanoseconds(static_cast<int64_t>(us * 1e3)));
}

nb::dict thread_info() {
  nb::dict out;
  out["num_threads"] = threads::num_threads();
  out["affinity_cpus"] = threads::affinity_cpus();
  out["default_num_threads"] = threads::default_num_threads();
  out["solo_blas_threads"] = threads::solo_blas_threads();
  out["computing_threads"] = threads::computing_threads();
  // Undoes the setter's scaling, so 200000 ns is reported as 200.0.
  out["min_parallel_unit_us"] = static_cast<double>(threads::min_parallel_unit().count()) / 1e3;
  out["batches_run_in_order"] = threads::batches_run_in_order();
  return out;
}

}  // namespace

// nanobind turns the std::invalid_argument thrown by the two setters into a Python ValueError.
void def_thread_functions(nb::module_& ext) {
  ext.def("set_num_threads", &set_num_threads, nb::arg("k"),
          "Threads a batched call may use (>= 1; 1 runs batches sequentially).");
  ext.def("num_threads", [] { return threads::num_threads(); },
          "Threads a batched call may use.");
  ext.def("set_min_parallel_unit_us", &set_min_parallel_unit_us, nb::arg("us"),
          "Batched calls whose first item takes less CPU time than this (microseconds, "
          "default 200) run their items in order on the calling thread; 0 always uses the "
          "pool.");
  ext.def("thread_info", &thread_info,
          "The pool's size, the process's CPUs, the default size (MORVANE_NUM_THREADS or "
          "the CPUs), the BLAS threads a lone computation gets, the threads computing "
          "now, the small-item threshold and the batches it ran in order, as a dict.");
}

}  // namespace morvane::module
