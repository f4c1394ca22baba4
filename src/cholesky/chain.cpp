/*
 * Applies sequences of triangular or full solves with one factor, feeding each result into the
 * next step. The modes of all chains lie end to end in one array, split by lens, and targets[k]
 * gives chain k its input and output. The two checks must pass before apply_chains, which trusts
 * the lengths when it advances through the modes.
 */
#include "cholesky/chain.h"

#include <cstring>

#include "cholesky/prefix.h"
#include "cholesky/solve.h"
#include "common/message.h"

namespace morvane::chol {

namespace {

// Step j reads the buffer of step j - 1, so alternating keeps input and output apart.
template <typename T>
std::vector<T>& step_buffer(ChainScratch<T>& scratch, int64_t step, size_t size) {
  std::vector<T>& buf = step % 2 == 0 ? scratch.ping : scratch.pong;
  buf.resize(size);
  return buf;
}

template <typename T>
Status run_chain(cholmod_factor* L, int64_t n, const int64_t* modes, int64_t len,
                 const ChainTarget<T>& t, ChainScratch<T>& scratch) {
  const size_t size = static_cast<size_t>(n * t.nrhs);
  if (len == 0) {
    // An empty chain is the identity; memmove also permits x and rhs to overlap.
    if (size > 0) std::memmove(t.x, t.rhs, size * sizeof(T));
    return Status::Ok();
  }
  const T* y = t.rhs;
  for (int64_t j = 0; j < len; ++j) {
    if (!valid_solve_mode(modes[j])) return kPrefix.invalid("invalid solve mode");
    // The last step writes straight to the target: three modes go rhs, ping, pong, x.
    T* dest = j == len - 1 ? t.x : step_buffer(scratch, j, size).data();
    Status s = solve_with_factor(L, modes[j], y, n, t.nrhs, dest, scratch.solve);
    if (!s.ok()) return s;
    y = dest;
  }
  return Status::Ok();
}

}  // namespace

Status check_chain_lengths(const ChainModes& chains) {
  int64_t remaining = chains.mode_count;
  for (int64_t k = 0; k < chains.chain_count; ++k) {
    const int64_t len = chains.lens[k];
    if (len < 0) return kPrefix.invalid("chain_lens entries must be non-negative");
    // Comparing with what remains avoids a sum that could overflow. With 5 modes and lengths 3, 3
    // the second fails, as 3 > 2.
    if (len > remaining) {
      return kPrefix.invalid("chain_lens add up to more than mode_chain holds");
    }
    remaining -= len;
  }
  return Status::Ok();
}

// Needs lengths already checked, since their sum bounds the reads. Modes past that sum are
// ignored.
Status check_chain_modes(const ChainModes& chains) {
  int64_t used = 0;
  for (int64_t k = 0; k < chains.chain_count; ++k) used += chains.lens[k];
  for (int64_t j = 0; j < used; ++j) {
    if (!valid_solve_mode(chains.modes[j])) return kPrefix.invalid("invalid solve mode");
  }
  return Status::Ok();
}

template <typename T>
Status apply_chains(cholmod_factor* L, int64_t n, const ChainModes& chains,
                    const std::vector<ChainTarget<T>>& targets,
                    ChainScratch<T>& scratch) {
  int64_t offset = 0;
  for (int64_t k = 0; k < chains.chain_count; ++k) {
    const int64_t len = chains.lens[k];
    Status s = run_chain(L, n, chains.modes + offset, len, targets[k], scratch);
    // Stops at the first failure; earlier targets are already written.
    if (!s.ok()) return s;
    offset += len;
  }
  return Status::Ok();
}

template Status apply_chains(cholmod_factor*, int64_t, const ChainModes&,
                             const std::vector<ChainTarget<double>>&, ChainScratch<double>&);
template Status apply_chains(cholmod_factor*, int64_t, const ChainModes&,
                             const std::vector<ChainTarget<complex128>>&,
                             ChainScratch<complex128>&);

}  // namespace morvane::chol
