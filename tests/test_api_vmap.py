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
from vmap_support import (IN_AXES, N, NB, assert_close, check_batched_pattern_falls_back_to_loop,
                          check_lowers_to_batched_call, check_matches_loop, loop)
from vmap_support import setup as setup_op

C = 0.1 * np.random.default_rng(2).standard_normal((N, 2))


def _chain(M, b):
    xs, ld = morvane.solve_chain(M, [b, b], [[0], [4, 6]], want_logdet=True)
    return xs[0], xs[1], ld


# The operations the batching mechanism is tested on here: name -> (matrix
# kind, op(M, b), batched custom call it must lower to or None when the
# operation has no batched form and runs as a loop). An operation added
# later covers vmap in its own test with vmap_support.check_vmap.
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
    kind, op, _ = OPS[name]
    return setup_op(kind, op, size=size, rhs_cols=rhs_cols)


@pytest.mark.parametrize("name", OPS)
@pytest.mark.parametrize("in_axes", IN_AXES.values(), ids=IN_AXES.keys())
def test_vmap_matches_loop(name, in_axes):
    check_matches_loop(*OPS[name][:2], in_axes)


@pytest.mark.parametrize("name", [n for n in OPS if OPS[n][2]])
def test_vmap_lowers_to_batched_call(name):
    check_lowers_to_batched_call(*OPS[name])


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
    check_batched_pattern_falls_back_to_loop(*OPS[name][:2])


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
