"""Cholesky custom calls beyond plain solves: the selected inverse, chains of
partial solves from one factorization, and solves with A +- C C'."""

import numpy as np

from .._checks import as_f64
from ._call import coo_operands, f64, ffi_call



def _spans(mode_chain, chain_lens):
    return (np.asarray(mode_chain, dtype=np.int64).reshape(-1),
            np.asarray(chain_lens, dtype=np.int64).reshape(-1))


def selinv(ai, aj, ax, n):
    """Entries of A^-1 at the positions (Ai[k], Aj[k]), shaped like Ax."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("selinv_f64", f64(ax.shape), ai, aj, ax, n=n)


def _chain_call(handler, ai, aj, ax, rhs_list, mode_chain, chain_lens,
                want_logdet, n, logdet_shape):
    ai, aj, ax = coo_operands(ai, aj, ax)
    rhs = [as_f64(b, "rhs") for b in rhs_list]
    results = [f64(b.shape) for b in rhs]
    if want_logdet:
        results.append(f64(logdet_shape(ax)))
    modes, lens = _spans(mode_chain, chain_lens)
    return ffi_call(handler, results, ai, aj, ax, *rhs, mode_chain=modes,
                    chain_lens=lens, want_logdet=int(bool(want_logdet)), n=n)


def factor_solve(ai, aj, ax, rhs_list, mode_chain, chain_lens, want_logdet, n):
    """One factorization of A, then rhs_list[k] through the chain of
    chain_lens[k] solve modes taken in turn from mode_chain. Returns the list
    of results, followed by log det A when want_logdet is true."""
    return _chain_call("factor_solve_f64", ai, aj, ax, rhs_list, mode_chain,
                       chain_lens, want_logdet, n, lambda ax: ())


def factor_solve_batched(ai, aj, ax, rhs_list, mode_chain, chain_lens,
                         want_logdet, n):
    """factor_solve for Ax of shape (batch, nnz) and right-hand sides of shape
    (batch, n[, k]); the log-determinant, when asked for, is one per row."""
    return _chain_call("factor_solve_batched_f64", ai, aj, ax, rhs_list,
                       mode_chain, chain_lens, want_logdet, n,
                       lambda ax: ax.shape[:1])


def updown_solve(ai, aj, ax, C, b, mode=0, downdate=False):
    """(x, log det) for (A + C C') x = b, or A - C C' when downdate is true;
    C is (n, k), b is (n) or (n, nrhs). A's own factorization is unchanged."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    C = as_f64(C, "C")
    b = as_f64(b, "b")
    return ffi_call("updown_solve_f64", (f64(b.shape), f64(())), ai, aj, ax, C, b,
                    mode=mode, downdate=int(bool(downdate)))
