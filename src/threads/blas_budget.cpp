/*
 * Counts live compute scopes and switches OpenBLAS between its own thread count and one as that
 * number crosses between one and two.
 */
#include "threads/blas_budget.h"

#include <mutex>

extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int);
}

namespace morvane::threads {

namespace {

struct Budget {
  std::mutex mutex;
  int computing = 0;
  int solo = 0;  // 0 until first lowered
};

Budget& budget() {
  static auto* b = new Budget;
  return *b;
}

}  // namespace

ComputeScope::ComputeScope() {
  Budget& b = budget();
  std::lock_guard<std::mutex> guard(b.mutex);
  if (++b.computing == 2) {
    // Read each time: a user may have changed it while we were alone.
    b.solo = openblas_get_num_threads();
    if (b.solo > 1) openblas_set_num_threads(1);
  }
}

ComputeScope::~ComputeScope() {
  Budget& b = budget();
  std::lock_guard<std::mutex> guard(b.mutex);
  // With a saved count of 8, going from 3 scopes to 2 changes nothing, and 2 to 1 sets 8 again.
  if (--b.computing == 1 && b.solo > 1) openblas_set_num_threads(b.solo);
}

int computing_threads() {
  Budget& b = budget();
  std::lock_guard<std::mutex> guard(b.mutex);
  return b.computing;
}

int solo_blas_threads() {
  Budget& b = budget();
  std::lock_guard<std::mutex> guard(b.mutex);
  // While the count is lowered OpenBLAS would report 1, so the saved one answers.
  return b.computing >= 2 && b.solo > 0 ? b.solo : openblas_get_num_threads();
}

}  // namespace morvane::threads
