#include "cholesky/context.h"

#include <atomic>

#include "common/thread_registry.h"

namespace morvane::chol {

namespace {

void ignore_cholmod_error(int, const char*, int, const char*) {}

std::atomic<int> supernodal_setting{CHOLMOD_AUTO};
std::atomic<bool> any_started{false};

void free_solve_workspace(SolveWorkspace& w, cholmod_common* cc) {
  cholmod_free_dense(&w.X, cc);
  cholmod_free_dense(&w.Y, cc);
  cholmod_free_dense(&w.E, cc);
}

struct ThreadCommon {
  cholmod_common cc{};
  bool started = false;
  SolveWorkspace workspace;

  ~ThreadCommon() {
    if (!started) return;
    free_solve_workspace(workspace, &cc);
    cholmod_finish(&cc);
  }

  cholmod_common* ready() {
    if (!started) {
      cholmod_start(&cc);
      cc.print = 0;
      cc.error_handler = ignore_cholmod_error;
      cc.final_ll = 1;
      started = true;
      any_started.store(true);
    }
    cc.supernodal = supernodal_setting.load(std::memory_order_relaxed);
    return &cc;
  }
};

ThreadRegistry<ThreadCommon>& commons() {
  // Never destroyed: XLA threads may still be inside a handler while the
  // process tears down its statics.
  static auto* registry = new ThreadRegistry<ThreadCommon>;
  return *registry;
}

}  // namespace

EngineLock& engine_lock() {
  static auto* lock = new EngineLock;
  return *lock;
}

cholmod_common* common() { return commons().local().ready(); }

SolveWorkspace& solve_workspace() {
  ThreadCommon& t = commons().local();
  t.ready();
  return t.workspace;
}

bool cholmod_started() { return any_started.load(); }

void release_workspaces() {
  commons().for_each([](ThreadCommon& t) {
    if (!t.started) return;
    free_solve_workspace(t.workspace, &t.cc);
    cholmod_free_work(&t.cc);
  });
}

void set_supernodal_mode(int value) { supernodal_setting.store(value); }

int supernodal_mode() { return supernodal_setting.load(); }

}  // namespace morvane::chol
