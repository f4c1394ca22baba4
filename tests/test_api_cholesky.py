"""The Cholesky functions of the public API against dense NumPy, eagerly and
under jit."""

import jax
import numpy as np
import pytest

import morvane
from api_support import spd_triplets
from support import laplacian_2d

N = 9


@pytest.fixture
def problem():
    r, c, v, A = spd_triplets(N, seed=3)
    rng = np.random.default_rng(3)
    return morvane.COO(r, c, v, N), A, rng.standard_normal(N), rng.standard_normal((N, 3))


def maybe_jit(fn, jit):
    return jax.jit(fn) if jit else fn


@pytest.mark.parametrize("jit", [False, True])
def test_solve_logdet_selinv_match_dense(problem, jit):
    # The triplets carry a duplicate and mirrors below the diagonal: the
    # answers prove that mirrors do not enter twice and duplicates are summed.
    M, A, b, B = problem
    r, c = M.rows, M.cols
    Ainv = np.linalg.inv(A)
    np.testing.assert_allclose(maybe_jit(morvane.solve, jit)(M, b), np.linalg.solve(A, b), rtol=1e-10)
    np.testing.assert_allclose(maybe_jit(morvane.solve, jit)(M, B), np.linalg.solve(A, B), rtol=1e-10)
    np.testing.assert_allclose(maybe_jit(morvane.logdet, jit)(M), np.linalg.slogdet(A)[1], rtol=1e-12)
    # Selected inverse answers every position given, below the diagonal and
    # repeated ones included.
    np.testing.assert_allclose(maybe_jit(morvane.selinv, jit)(M), Ainv[r, c], rtol=1e-9, atol=1e-14)


def _apply(M, b, modes):
    for mode in modes:
        b = morvane.solve(M, b, mode=mode)
    return b


# Chains of solve systems that must act as another chain, whichever factor
# (LL' or LDL', any permutation) CHOLMOD picked: P A P' = L D L'.
IDENTITIES = [
    ((7, 1, 8), (0,)),  # P' (LDL')^-1 P = A^-1
    ((4, 6, 5), (1,)),  # L'^-1 D^-1 L^-1 = (LDL')^-1
    ((4, 6), (2,)),  # D^-1 L^-1 = (LD)^-1
    ((6, 5), (3,)),  # L'^-1 D^-1 = (DL')^-1
    ((7, 8), ()),  # P' P = I
    ((8, 7), ()),
]


@pytest.mark.parametrize("chain, same_as", IDENTITIES)
def test_solve_systems_compose(problem, chain, same_as):
    M, _, _, B = problem
    np.testing.assert_allclose(_apply(M, B, chain), _apply(M, B, same_as), rtol=1e-10, atol=1e-12)


def test_permutation_systems_permute(problem):
    M, _, b, _ = problem
    x = morvane.solve(M, b, mode=7)
    np.testing.assert_array_equal(np.sort(x), np.sort(b))


@pytest.mark.parametrize("jit", [False, True])
def test_factor_solves_and_logdet(problem, jit):
    M, A, b, B = problem
    F = maybe_jit(morvane.factor, jit)(M)
    assert isinstance(F, morvane.CholeskyFactor) and F.n == N
    for mode in range(9):
        np.testing.assert_array_equal(maybe_jit(lambda F, B: F.solve(B, mode=mode), jit)(F, B),
                                      morvane.solve(M, B, mode=mode))
    np.testing.assert_allclose(maybe_jit(lambda F: F.logdet(), jit)(F), np.linalg.slogdet(A)[1],
                               rtol=1e-12)


def test_factor_reuses_one_factorization(problem):
    M = problem[0]
    before = morvane.factorization_count()
    t1 = np.asarray(morvane.factor(M).token)
    t2 = np.asarray(jax.jit(morvane.factor)(M).token)
    morvane.solve(M, problem[2])
    morvane.logdet(M)
    np.testing.assert_array_equal(t1, t2)
    assert morvane.factorization_count() - before <= 1


def test_factor_is_a_pytree(problem):
    F = morvane.factor(problem[0])
    leaves, tree = jax.tree_util.tree_flatten(F)
    assert len(leaves) == 1 and leaves[0].shape == (4,)
    G = jax.tree_util.tree_unflatten(tree, leaves)
    assert G.n == N and "n=9" in repr(G)


def test_solve_chain_matches_separate_solves(problem):
    M, A, b, B = problem
    chains = [[0], [4, 6, 5], [], [7]]
    rhs = [b, B, B, b]
    xs, ld = jax.jit(lambda M, rhs: morvane.solve_chain(M, rhs, chains, want_logdet=True))(M, rhs)
    assert len(xs) == len(rhs)
    for x, r, chain in zip(xs, rhs, chains):
        np.testing.assert_allclose(x, _apply(M, r, chain), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A)[1], rtol=1e-12)
    only = morvane.solve_chain(M, [b], [[0]])
    assert isinstance(only, list) and len(only) == 1


@pytest.mark.parametrize("downdate", [False, True])
def test_updown_solve_matches_modified_matrix(problem, downdate):
    M, A, b, B = problem
    C = 0.3 * np.random.default_rng(5).standard_normal((N, 2))
    A2 = A - C @ C.T if downdate else A + C @ C.T
    x, ld = jax.jit(morvane.updown_solve, static_argnames="downdate")(M, C, B, downdate=downdate)
    np.testing.assert_allclose(x, np.linalg.solve(A2, B), rtol=1e-9)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A2)[1], rtol=1e-10)
    # The other systems act on the modified factor: P' (LDL')^-1 P = A2^-1.
    y = b
    for mode in (7, 1, 8):
        y = morvane.updown_solve(M, C, y, downdate=downdate, mode=mode)[0]
    np.testing.assert_allclose(y, np.linalg.solve(A2, b), rtol=1e-9)


def test_laplacian_solve_residual():
    # Large enough for CHOLMOD to pick a supernodal factor.
    r, c, v, n = laplacian_2d(30, shift=0.01)
    b = np.random.default_rng(0).standard_normal(n)
    x = jax.jit(morvane.solve)(morvane.COO(r, c, v, n), b)
    lo = r < c
    y = np.zeros(n)
    np.add.at(y, r, v * x[c])
    np.add.at(y, c[lo], v[lo] * x[r[lo]])
    np.testing.assert_allclose(y, b, atol=1e-9)


def test_not_positive_definite_fails_at_run_time():
    r, c, v, _ = spd_triplets(N)
    with pytest.raises(Exception, match="INTERNAL"):
        np.asarray(morvane.solve((r, c, -v, N), np.ones(N)))


def test_public_cache_controls():
    r, c, v, _ = spd_triplets(N)
    morvane.clear_cache()
    assert morvane.cache_size() == 0
    before = morvane.factorization_count()
    F = morvane.factor((r, c, v, N))
    assert morvane.cache_size() == 1
    assert morvane.factorization_count() == before + 1
    morvane.set_num_cache_size(0)
    with pytest.raises(Exception, match="stale factor token"):
        np.asarray(F.logdet())
    with pytest.raises(TypeError):
        morvane.set_lu_cache_size(-1)
