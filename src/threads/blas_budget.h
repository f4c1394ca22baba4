// BLAS threads against engine threads. OpenBLAS 0.3.21 (Debian's, and the
// wheel's copy) has only a process-wide thread count, and its threaded
// level-3 calls from several threads at once queue on one lock of its own
// thread pool. So while more than one thread computes in the engines (pool
// workers of a batch, XLA threads of several devices, Python threads), BLAS
// runs single-threaded; once one thread is left, BLAS gets back the count it
// had, and one large factorization alone keeps every core for its BLAS.
#pragma once

namespace morvane::threads {

// Counts the calling thread as computing for its lifetime.
class ComputeScope {
 public:
  ComputeScope();
  ~ComputeScope();
  ComputeScope(const ComputeScope&) = delete;
  ComputeScope& operator=(const ComputeScope&) = delete;
};

// Threads counted now (for tests and reports).
int computing_threads();

// The BLAS thread count a lone computation gets: OpenBLAS's count when it
// was first lowered (or now, if never).
int solo_blas_threads();

}  // namespace morvane::threads
