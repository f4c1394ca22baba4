"""The LU functions of the public API against dense NumPy, eagerly and under
jit."""

import jax
import numpy as np
import pytest

import morvane
from api_support import general_triplets

N = 9


@pytest.fixture
def problem():
    r, c, v, A = general_triplets(N, seed=4)
    rng = np.random.default_rng(4)
    return morvane.COO(r, c, v, N), A, rng.standard_normal(N), rng.standard_normal((N, 3))


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("trans", [False, True])
def test_lu_solve_matches_dense(problem, jit, trans):
    # The triplets carry a duplicate: every entry counts and duplicates add.
    M, A, b, B = problem
    run = jax.jit(morvane.lu_solve, static_argnames="trans") if jit else morvane.lu_solve
    At = A.T if trans else A
    np.testing.assert_allclose(run(M, b, trans=trans), np.linalg.solve(At, b), rtol=1e-10)
    np.testing.assert_allclose(run(M, B, trans=trans), np.linalg.solve(At, B), rtol=1e-10)


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_lu_logabsdet_matches_dense(problem, sign):
    M, A, _, _ = problem
    # Negating one row's entries flips the sign of det A but not log|det A|.
    v = np.where(M.rows == 0, sign * M.values, M.values)
    got = jax.jit(morvane.lu_logabsdet)(morvane.COO(M.rows, M.cols, v, N))
    np.testing.assert_allclose(got, np.linalg.slogdet(A)[1], rtol=1e-12)


@pytest.mark.parametrize("jit", [False, True])
def test_lu_factor_solves_and_logabsdet(problem, jit):
    M, A, b, B = problem
    wrap = jax.jit if jit else (lambda f, **_: f)
    F = wrap(morvane.lu_factor)(M)
    assert isinstance(F, morvane.LUFactor) and F.n == N
    for trans in (False, True):
        x = wrap(lambda F, B: F.solve(B, trans=trans))(F, B)
        np.testing.assert_array_equal(x, morvane.lu_solve(M, B, trans=trans))
    np.testing.assert_allclose(wrap(lambda F: F.logabsdet())(F), np.linalg.slogdet(A)[1], rtol=1e-12)
    assert "n=9" in repr(F)


def test_singular_matrix_fails_at_run_time(problem):
    M = problem[0]
    v = np.where(M.rows == 2, 0.0, M.values)
    with pytest.raises(Exception, match="INTERNAL"):
        np.asarray(morvane.lu_solve(morvane.COO(M.rows, M.cols, v, N), np.ones(N)))
