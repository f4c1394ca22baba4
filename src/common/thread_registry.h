// State kept per thread (a CHOLMOD common block, solve workspaces, LU
// scratch), made on a thread's first use and reachable from any thread, so
// that clear_cache() can give back the storage of every thread that ever
// computed, including XLA's and the pool's.
//
// Visiting another thread's state is sound only while that thread cannot be
// using it: callers of for_each hold their engine's lock exclusively, and
// every use happens under that lock (shared or exclusive). A thread leaving
// removes its state under the registry's mutex before destroying it, so a
// visit never meets a destroyed one.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace morvane {

template <typename State>
class ThreadRegistry {
 public:
  // The calling thread's state, made (and registered) on first use.
  State& local() {
    thread_local Holder holder(*this);
    return *holder.state;
  }

  template <typename F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (State* s : states_) f(*s);
  }

 private:
  struct Holder {
    explicit Holder(ThreadRegistry& r) : registry(r), state(std::make_unique<State>()) {
      std::lock_guard<std::mutex> guard(registry.mutex_);
      registry.states_.push_back(state.get());
    }
    ~Holder() {
      {
        std::lock_guard<std::mutex> guard(registry.mutex_);
        auto& v = registry.states_;
        v.erase(std::remove(v.begin(), v.end(), state.get()), v.end());
      }
      state.reset();
    }
    ThreadRegistry& registry;
    std::unique_ptr<State> state;
  };

  std::mutex mutex_;
  std::vector<State*> states_;
};

}  // namespace morvane
