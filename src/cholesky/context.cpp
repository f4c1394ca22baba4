#include "cholesky/context.h"

namespace morvane::chol {

namespace {

cholmod_common chol_common{};
bool chol_started = false;

void ignore_cholmod_error(int, const char*, int, const char*) {}

}  // namespace

cholmod_common* common() { return &chol_common; }

std::mutex& engine_mutex() {
  // Never destroyed: XLA threads may still be inside a handler while the
  // process tears down its statics.
  static std::mutex* chol_engine_mutex = new std::mutex;
  return *chol_engine_mutex;
}

void ensure_cholmod_started() {
  if (chol_started) return;
  cholmod_start(&chol_common);
  chol_common.print = 0;
  chol_common.error_handler = ignore_cholmod_error;
  chol_common.final_ll = 1;
  chol_started = true;
}

bool cholmod_started() { return chol_started; }

void release_workspace() {
  if (chol_started) cholmod_free_work(&chol_common);
}

void set_supernodal_mode(int value) {
  ensure_cholmod_started();
  chol_common.supernodal = value;
}

int supernodal_mode() { return chol_started ? chol_common.supernodal : CHOLMOD_AUTO; }

}  // namespace morvane::chol
