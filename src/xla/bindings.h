// The operand and result lists that several handlers' bindings share.
#pragma once

#include "xla/buffers.h"

namespace morvane {

// Ai, Aj, Ax (float64).
inline auto coo_operands() {
  return ffi::Ffi::Bind().Arg<S32Buffer>().Arg<S32Buffer>().Arg<F64Buffer>();
}

// Ai, Aj, Ax, b -> x.
inline auto coo_rhs_to_x() { return coo_operands().Arg<F64Buffer>().Ret<F64Buffer>(); }

// Ai, Aj, Ax -> one float64 result; n.
inline auto coo_to_f64() { return coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"); }

// Ai, Aj, Ax -> token; n.
inline auto coo_to_token() { return coo_operands().Ret<S64Buffer>().Attr<int64_t>("n"); }

// token, b -> x.
inline auto token_rhs_to_x() {
  return ffi::Ffi::Bind().Arg<S64Buffer>().Arg<F64Buffer>().Ret<F64Buffer>();
}

// token -> logdet.
inline auto token_to_logdet() { return ffi::Ffi::Bind().Arg<S64Buffer>().Ret<F64Buffer>(); }

// Ai, Aj (int32) and Ax of any value dtype, rank 1 or 2 (batched).
inline auto any_coo_operands() {
  return ffi::Ffi::Bind().Arg<S32Buffer>().Arg<S32Buffer>().Arg<ffi::AnyBuffer>();
}

// The chain calls' tail: rhs..., results..., mode_chain, chain_lens,
// want_logdet, n.
template <typename Binding>
auto with_chains(Binding binding) {
  return std::move(binding)
      .RemainingArgs()
      .RemainingRets()
      .template Attr<I64Span>("mode_chain")
      .template Attr<I64Span>("chain_lens")
      .template Attr<int64_t>("want_logdet")
      .template Attr<int64_t>("n");
}

// The extension chain call's: the same, then on_failure.
template <typename Binding>
auto with_chains_on_failure(Binding binding) {
  return std::move(binding)
      .RemainingArgs()
      .RemainingRets()
      .template Attr<I64Span>("mode_chain")
      .template Attr<I64Span>("chain_lens")
      .template Attr<int64_t>("want_logdet")
      .template Attr<int64_t>("n")
      .template Attr<int64_t>("on_failure");
}

// Extension tokens: int32 (4) or (batch, 4).
inline auto token_operand() { return ffi::Ffi::Bind().Arg<S32Buffer>(); }

}  // namespace morvane
