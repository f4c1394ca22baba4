"""jax.vmap of one public operation against a Python loop, for the test of
every operation: `check_vmap(kind, op, target)` is all a new operation's
own test needs to cover vmap. The operation is given as `op(M, b)` on a
matrix M of kind "spd", "sym" (symmetric indefinite, by its upper
triangle) or "gen" and a right-hand side b it may ignore;
`target` is the batched custom call it must lower to, or None when it has
no batched form and runs as a loop."""

import jax
import numpy as np

import morvane
from api_support import (general_triplets, padded_to, quasi_definite_triplets, spd_triplets,
                         value_batch)

N = 9
NB = 3
IN_AXES = {"both": (0, 0), "values": (0, None), "rhs": (None, 0)}


def triplets(kind):
    return {"spd": spd_triplets, "sym": quasi_definite_triplets, "gen": general_triplets}[kind]


def setup(kind, op, size=NB, rhs_cols=None):
    """(op(v, b) on a fixed pattern, one value set, a batch of value sets,
    one right-hand side, a batch of right-hand sides)."""
    r, c, v, _ = triplets(kind)(N, seed=11)
    rng = np.random.default_rng(12)
    shape = (N,) if rhs_cols is None else (N, rhs_cols)
    return (lambda v, b: op(morvane.COO(r, c, v, N), b), v, value_batch(r, c, v, size),
            rng.standard_normal(shape), rng.standard_normal((size, *shape)))


def loop(f, *args, in_axes):
    """f mapped by hand over the leading axis of the arguments whose
    in_axes entry is 0, stacked like vmap stacks."""
    size = next(a.shape[0] for a, ax in zip(args, in_axes) if ax == 0)
    outs = [f(*(a[i] if ax == 0 else a for a, ax in zip(args, in_axes))) for i in range(size)]
    return jax.tree_util.tree_map(lambda *xs: np.stack(xs), *outs)


def assert_close(x, y):
    for a, b in zip(jax.tree_util.tree_leaves(x), jax.tree_util.tree_leaves(y), strict=True):
        np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-12, atol=1e-14)


def check_matches_loop(kind, op, in_axes):
    f, v, V, b, Bs = setup(kind, op)
    args = (V if in_axes[0] == 0 else v, Bs if in_axes[1] == 0 else b)
    got = jax.jit(jax.vmap(f, in_axes=in_axes))(*args)
    assert_close(got, loop(f, *args, in_axes=in_axes))


def check_lowers_to_batched_call(kind, op, target):
    f, v, V, b, Bs = setup(kind, op)
    text = jax.jit(jax.vmap(f)).lower(V, Bs).as_text()
    assert f"morvane_{target}" in text
    # One batched call (factorization included), not a loop of single ones.
    assert "stablehlo.while" not in text


def check_batched_pattern_falls_back_to_loop(kind, op):
    mats = [triplets(kind)(N, seed=s)[:3] for s in (20, 21, 22)]
    nnz = max(m[0].size for m in mats)
    R, Cc, V = (np.stack(x) for x in zip(*(padded_to(*m, nnz) for m in mats)))
    Bs = np.random.default_rng(3).standard_normal((3, N))

    def f(r, c, v, b):
        return op(morvane.COO(r, c, v, N), b)

    got = jax.jit(jax.vmap(f))(R, Cc, V, Bs)
    assert_close(got, loop(f, R, Cc, V, Bs, in_axes=(0, 0, 0, 0)))
    # A shared right-hand side with batched patterns broadcasts too.
    assert_close(jax.vmap(f, in_axes=(0, 0, 0, None))(R, Cc, V, Bs[0]),
                 loop(f, R, Cc, V, Bs[0], in_axes=(0, 0, 0, None)))


def check_vmap(kind, op, target=None):
    """Every check above for one operation."""
    for in_axes in IN_AXES.values():
        check_matches_loop(kind, op, in_axes)
    if target is not None:
        check_lowers_to_batched_call(kind, op, target)
    check_batched_pattern_falls_back_to_loop(kind, op)
