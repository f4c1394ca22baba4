// The one CHOLMOD context of the process and the lock that serialises every
// use of it. CHOLMOD's common block is not safe for concurrent use, and it
// also carries the workspace shared by all patterns, so one lock guards the
// whole Cholesky engine.
#pragma once

#include <mutex>

#include <cholmod.h>

namespace morvane::chol {

cholmod_common* common();
std::mutex& engine_mutex();

// Caller holds engine_mutex(). Starts CHOLMOD on first use; silent, LL' kept.
void ensure_cholmod_started();
bool cholmod_started();

// Caller holds engine_mutex(). Frees CHOLMOD's workspace (sized by the
// largest matrix seen so far); the next operation allocates it again.
void release_workspace();

// Caller holds engine_mutex(). Stored without a range test: CHOLMOD's own
// rule decides what values other than 0, 1, 2 mean.
void set_supernodal_mode(int value);
// Caller holds engine_mutex(). The stored value; before CHOLMOD has started,
// the one cholmod_start will store. Does not start CHOLMOD.
int supernodal_mode();

}  // namespace morvane::chol
