"""jax.vmap over the public API against Python loops: value sets and
right-hand sides on a shared pattern go to the batched custom calls, nested
vmaps and unbatched operands broadcast, and a batched pattern is solved
element by element."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import morvane
from api_support import general_triplets, padded_to, spd_triplets, value_batch

N = 9
NB = 3
C = 0.1 * np.random.default_rng(2).standard_normal((N, 2))


def _chain(M, b):
    xs, ld = morvane.solve_chain(M, [b, b], [[0], [4, 6]], want_logdet=True)
    return xs[0], xs[1], ld


# name -> (matrix kind, op(M, b), batched custom call it must lower to or
# None when the operation has no batched form and runs as a loop)
OPS = {
    "solve": ("spd", lambda M, b: morvane.solve(M, b), "chol_solve"),
    "solve mode 5": ("spd", lambda M, b: morvane.solve(M, b, mode=5), "chol_solve"),
    "logdet": ("spd", lambda M, b: morvane.logdet(M), "chol_logdet"),
    "selinv": ("spd", lambda M, b: morvane.selinv(M), None),
    "factor.solve": ("spd", lambda M, b: morvane.factor(M).solve(b, mode=1), "chol_token_solve"),
    "factor.logdet": ("spd", lambda M, b: morvane.factor(M).logdet(), "chol_token_logdet"),
    "solve_chain": ("spd", _chain, "chol_chain"),
    "updown_solve": ("spd", lambda M, b: morvane.updown_solve(M, C, b, downdate=True), None),
    # The LU extension calls take a batch through the same target.
    "lu_solve": ("gen", lambda M, b: morvane.lu_solve(M, b), "lu_solve"),
    "lu_solve trans": ("gen", lambda M, b: morvane.lu_solve(M, b, trans=True), "lu_solve"),
    "lu_logabsdet": ("gen", lambda M, b: morvane.lu_logabsdet(M), "lu_slogdet"),
    "lu_slogdet": ("gen", lambda M, b: morvane.lu_slogdet(M), "lu_slogdet"),
    "lu_factor.solve": ("gen", lambda M, b: morvane.lu_factor(M).solve(b, trans=True),
                        "lu_token_solve"),
    "lu_factor.logabsdet": ("gen", lambda M, b: morvane.lu_factor(M).logabsdet(),
                            "lu_token_slogdet"),
}


def setup(name, size=NB, rhs_cols=None):
    """(op(v, b) on a fixed pattern, one value set, a batch of value sets,
    one right-hand side, a batch of right-hand sides)."""
    kind, op, target = OPS[name]
    r, c, v, _ = (spd_triplets if kind == "spd" else general_triplets)(N, seed=11)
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


@pytest.mark.parametrize("name", OPS)
@pytest.mark.parametrize("in_axes", [(0, 0), (0, None), (None, 0)], ids=["both", "values", "rhs"])
def test_vmap_matches_loop(name, in_axes):
    f, v, V, b, Bs = setup(name)
    args = (V if in_axes[0] == 0 else v, Bs if in_axes[1] == 0 else b)
    got = jax.jit(jax.vmap(f, in_axes=in_axes))(*args)
    assert_close(got, loop(f, *args, in_axes=in_axes))


@pytest.mark.parametrize("name", [n for n in OPS if OPS[n][2]])
def test_vmap_lowers_to_batched_call(name):
    f, v, V, b, Bs = setup(name)
    text = jax.jit(jax.vmap(f)).lower(V, Bs).as_text()
    assert f"morvane_{OPS[name][2]}" in text
    # One batched call (factorization included), not a loop of single ones.
    assert "stablehlo.while" not in text


@pytest.mark.parametrize("name", ["solve", "logdet", "factor.solve", "lu_solve", "lu_logabsdet"])
def test_nested_vmap_broadcasts_and_merges_into_one_batched_call(name):
    f, v, V, b, Bs = setup(name, size=4)
    # out[i, j] = f(V[i], Bs[j]): the outer map batches values only, the
    # inner one right-hand sides only.
    outer = jax.jit(jax.vmap(jax.vmap(f, in_axes=(None, 0)), in_axes=(0, None)))
    got = outer(V, Bs[:2])
    want = [[f(V[i], Bs[j]) for j in range(2)] for i in range(4)]
    assert_close(got, jax.tree_util.tree_map(lambda *x: np.stack(x).reshape(4, 2, *x[0].shape), *sum(want, [])))
    # Two batch axes of values: both levels merge into one batched call.
    V2 = V.reshape(2, 2, -1)
    both = jax.jit(jax.vmap(jax.vmap(f, in_axes=(0, None)), in_axes=(0, None)))
    assert_close(both(V2, b), np.stack([f(x, b) for x in V]).reshape(2, 2, *np.shape(f(v, b))))
    assert f"morvane_{OPS[name][2]}" in both.lower(V2, b).as_text()


def test_vmap_with_rhs_columns_and_other_axes():
    f, v, V, b, Bs = setup("solve", rhs_cols=2)
    # Right-hand sides batched along their last axis, results stacked last.
    got = jax.vmap(f, in_axes=(0, 2), out_axes=2)(V, np.moveaxis(Bs, 0, 2))
    want = np.stack([f(V[i], Bs[i]) for i in range(NB)], axis=2)
    assert_close(got, want)


@pytest.mark.parametrize("name", OPS)
def test_batched_pattern_falls_back_to_loop(name):
    kind, op, _ = OPS[name]
    make = spd_triplets if kind == "spd" else general_triplets
    mats = [make(N, seed=s)[:3] for s in (20, 21, 22)]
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


def test_batched_factor_tokens():
    f, v, V, b, Bs = setup("factor.solve")
    r, c, _, _ = spd_triplets(N, seed=11)
    Fs = jax.vmap(lambda v: morvane.factor(morvane.COO(r, c, v, N)))(V)
    assert isinstance(Fs, morvane.CholeskyFactor) and Fs.token.shape == (NB, 4) and Fs.n == N
    # Batched tokens with batched or shared right-hand sides, under jit.
    for rhs, axes in ((Bs, 0), (b, None)):
        got = jax.jit(jax.vmap(lambda F, b: F.solve(b), in_axes=(0, axes)))(Fs, rhs)
        want = [morvane.solve(morvane.COO(r, c, V[i], N), rhs[i] if axes == 0 else rhs) for i in range(NB)]
        assert_close(got, np.stack(want))
    want = [morvane.logdet(morvane.COO(r, c, x, N)) for x in V]
    assert_close(jax.vmap(lambda F: F.logdet())(Fs), np.stack(want))
    # One factor against a batch of right-hand sides.
    F0 = morvane.factor(morvane.COO(r, c, V[0], N))
    assert_close(jax.vmap(F0.solve)(Bs), np.stack([F0.solve(x) for x in Bs]))


def test_batched_lu_factor_tokens():
    r, c, v, _ = general_triplets(N, seed=11)
    V = value_batch(r, c, v, NB)
    Bs = np.random.default_rng(4).standard_normal((NB, N))
    Fs = jax.jit(jax.vmap(lambda v: morvane.lu_factor(morvane.COO(r, c, v, N))))(V)
    assert Fs.token.shape == (NB, 4)
    got = jax.vmap(lambda F, b: F.solve(b))(Fs, Bs)
    assert_close(got, np.stack([morvane.lu_solve(morvane.COO(r, c, V[i], N), Bs[i]) for i in range(NB)]))
    assert_close(jax.vmap(lambda F: F.logabsdet())(Fs),
                 np.stack([morvane.lu_logabsdet(morvane.COO(r, c, x, N)) for x in V]))


def test_vmap_over_a_coo_argument():
    r, c, v, _ = spd_triplets(N, seed=11)
    V = value_batch(r, c, v, NB)
    Ms = morvane.COO(jnp.asarray(r), jnp.asarray(c), jnp.asarray(V), N)
    axes = morvane.COO(None, None, 0, N)
    got = jax.vmap(morvane.logdet, in_axes=(axes,))(Ms)
    assert_close(got, np.stack([morvane.logdet(morvane.COO(r, c, x, N)) for x in V]))


@pytest.mark.parametrize("name", ["solve", "logdet", "lu_solve", "lu_solve trans"])
def test_vmap_of_value_gradient_matches_loop(name):
    f, v, V, b, Bs = setup(name)
    g = jax.grad(lambda v, b: jnp.sum(jnp.sin(f(v, b))))
    got = jax.jit(jax.vmap(g))(V, Bs)
    assert_close(got, loop(g, V, Bs, in_axes=(0, 0)))


def test_batched_pattern_around_a_batched_call():
    # The inner vmap maps right-hand sides onto the batched call; the outer
    # one batches the pattern and must fall back to a loop over it.
    mats = [spd_triplets(N, seed=s)[:3] for s in (30, 31)]
    nnz = max(m[0].size for m in mats)
    R, Cc, V = (np.stack(x) for x in zip(*(padded_to(*m, nnz) for m in mats)))
    Bs = np.random.default_rng(5).standard_normal((4, N))

    def f(r, c, v, b):
        return morvane.solve(morvane.COO(r, c, v, N), b)

    got = jax.jit(jax.vmap(jax.vmap(f, in_axes=(None, None, None, 0)), in_axes=(0, 0, 0, None)))(R, Cc, V, Bs)
    want = np.stack([np.stack([f(R[i], Cc[i], V[i], x) for x in Bs]) for i in range(2)])
    assert_close(got, want)
