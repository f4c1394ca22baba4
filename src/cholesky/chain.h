// Chains of partial solves: right-hand side k goes through its own run of
// solve systems, each step's result being the next step's right-hand side,
// all with one numeric factor. Requires engine_lock() for apply_chains. T is
// the factor's scalar.
#pragma once

#include <cstdint>
#include <vector>

#include <cholmod.h>

#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

// One right-hand side of a chain call and where its final result goes.
template <typename T>
struct ChainTarget {
  const T* rhs;
  T* x;
  int64_t nrhs;
};

// The modes of every chain, concatenated, and the length of each chain.
struct ChainModes {
  const int64_t* modes;
  int64_t mode_count;
  const int64_t* lens;
  int64_t chain_count;
};

// Intermediate results alternate between ping and pong so two consecutive
// steps never read and write the same array; all three keep their capacity
// for the whole call.
template <typename T>
struct ChainScratch {
  std::vector<T> solve;
  std::vector<T> ping;
  std::vector<T> pong;
};

// Refuses negative chain lengths and lengths that reach past the modes, so
// that no chain ever reads outside them. Needs no lock.
Status check_chain_lengths(const ChainModes& chains);

// Refuses a mode no solve accepts before any value is looked at: an item
// that fails to factor runs no chain, and a bad mode must not pass because
// every item of a batch failed.
// Call it after check_chain_lengths.
Status check_chain_modes(const ChainModes& chains);

// Runs every chain with L in right-hand-side order. x k is written only by
// the last step of its chain (an empty chain copies rhs k); the first failing
// step stops the call, leaving earlier results written.
template <typename T>
Status apply_chains(cholmod_factor* L, int64_t n, const ChainModes& chains,
                    const std::vector<ChainTarget<T>>& targets,
                    ChainScratch<T>& scratch);

}  // namespace morvane::chol
