"""Every dtype a JAX user brings to the Cholesky functions: float32,
float64, complex64 and complex128 values and right-hand sides, Hermitian
matrices given by their upper triangle, results in the promoted dtype,
against dense references at each precision's tolerance."""

import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import morvane
from api_support import dense_symmetric, mirrored, spd_triplets, value_batch

N = 9
RNG = np.random.default_rng(21)
B = RNG.standard_normal((N, 2))


def hermitian_triplets(n=N, seed=0):
    """The SPD triplets of api_support (duplicates, mirrors below the
    diagonal) with imaginary parts on the off-diagonal upper entries, and
    their conjugates on the mirrors: still positive definite, since the real
    diagonal dominates."""
    rows, cols, vals, _ = spd_triplets(n, seed=seed)
    rng = np.random.default_rng(seed + 100)
    imag = np.where(rows < cols, 0.3 * rng.standard_normal(vals.size), 0.0)
    upper = {(r, c): k for k, (r, c) in enumerate(zip(rows, cols)) if r < c}
    for k in np.flatnonzero(rows > cols):
        imag[k] = -imag[upper[(cols[k], rows[k])]]
    return rows, cols, vals + 1j * imag


def dense(rows, cols, vals, n=N):
    """The Hermitian (or symmetric) matrix the solvers read from the
    triplets: entries with row <= col, the lower triangle conjugated."""
    M = np.zeros((n, n), np.result_type(vals, np.float64))
    keep = rows <= cols
    np.add.at(M, (rows[keep], cols[keep]), vals[keep])
    return M + np.triu(M, 1).conj().T


HERM = hermitian_triplets()
REAL = spd_triplets(N, seed=0)[:3]


def tol(dtype):
    return 2e-4 if np.finfo(dtype).bits <= 32 else 1e-10


def matrix(dtype):
    rows, cols, vals = HERM if np.issubdtype(dtype, np.complexfloating) else REAL
    return morvane.COO(rows, cols, vals.astype(dtype), N)


def rhs(dtype):
    b = B + (0.5j * B[::-1] if np.issubdtype(dtype, np.complexfloating) else 0)
    return b.astype(dtype)


PAIRS = [(np.float32, np.float32), (np.float64, np.float32), (np.float32, np.float64),
         (np.float64, np.complex128), (np.float32, np.complex64), (np.complex128, np.complex128),
         (np.complex64, np.complex64), (np.complex128, np.float64), (np.complex64, np.float32)]


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("vdt, bdt", PAIRS, ids=[f"{a.__name__}-{b.__name__}" for a, b in PAIRS])
def test_solve_and_logdet_in_every_dtype(vdt, bdt, jit):
    M, b = matrix(vdt), rhs(bdt)
    A = dense(M.rows, M.cols, np.asarray(M.values, np.complex128))
    out = np.result_type(vdt, bdt)
    solve = jax.jit(morvane.solve) if jit else morvane.solve
    x = solve(M, b)
    assert x.dtype == out
    np.testing.assert_allclose(x, np.linalg.solve(A, b.astype(np.complex128)), rtol=tol(out),
                               atol=tol(out))
    ld = morvane.logdet(M)
    assert ld.dtype == np.finfo(vdt).dtype
    np.testing.assert_allclose(ld, np.linalg.slogdet(A)[1], rtol=tol(vdt))
    sign, ld2 = morvane.slogdet(M)
    assert sign == 1 and ld2 == ld


def _apply(M, b, modes):
    for mode in modes:
        b = morvane.solve(M, b, mode=mode)
    return b


# P A P' = L D L' (D = I for LL'): chains that must act as another chain.
@pytest.mark.parametrize("chain, same_as", [
    ((7, 1, 8), (0,)), ((4, 6, 5), (1,)), ((4, 6), (2,)), ((6, 5), (3,)), ((7, 8), ()),
])
def test_hermitian_solve_systems_compose(chain, same_as):
    M, b = matrix(np.complex128), rhs(np.complex128)
    np.testing.assert_allclose(_apply(M, b, chain), _apply(M, b, same_as), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("vdt", [np.float32, np.complex64, np.complex128])
def test_factor_tokens_in_every_dtype(vdt):
    M = matrix(vdt)
    F = morvane.factor(M)
    assert F.dtype == vdt and F.token.dtype == np.int32
    for bdt in (np.float64, np.complex128):
        b = rhs(bdt)
        for mode in range(9):
            np.testing.assert_allclose(F.solve(b, mode=mode), morvane.solve(M, b, mode=mode),
                                       rtol=1e-12, atol=1e-12)
    assert F.logdet() == morvane.logdet(M)


def test_hermitian_chain_with_logdet():
    M, b = matrix(np.complex128), rhs(np.complex128)
    (x, y), ld = morvane.solve_chain(M, [b, b[:, 0].real], [[0], [5, 8]], want_logdet=True)
    np.testing.assert_allclose(x, morvane.solve(M, b), rtol=1e-12)
    np.testing.assert_allclose(y, _apply(M, b[:, 0].real, (5, 8)), rtol=1e-12)
    assert y.dtype == np.complex128 and ld == morvane.logdet(M)


def test_update_in_single_precision_with_complex_rhs():
    M = matrix(np.float32)
    C = RNG.standard_normal((N, 2)).astype(np.float32)
    b = rhs(np.complex64)
    x, ld = morvane.updown_solve(M, C, b)
    A = dense(M.rows, M.cols, np.asarray(M.values, np.float64)) + C.astype(np.float64) @ C.T
    assert x.dtype == np.complex64 and ld.dtype == np.float32
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=2e-4, atol=2e-4)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A)[1], rtol=2e-5)


@pytest.mark.parametrize("vdt", [np.float32, np.complex128])
def test_vmap_over_values_matches_a_loop(vdt):
    rows, cols, vals = HERM if vdt == np.complex128 else REAL
    # A phase on the entries above the diagonal, its conjugate on their mirrors.
    phase = np.where(rows < cols, 1 + 0.1j, np.where(rows > cols, 1 - 0.1j, 1))
    V = (value_batch(rows, cols, vals, 4) * (phase if vdt == np.complex128 else 1)).astype(vdt)
    b = rhs(vdt)
    f = lambda v: (morvane.solve(morvane.COO(rows, cols, v, N), b), morvane.logdet(morvane.COO(rows, cols, v, N)))  # noqa: E731
    got = jax.jit(jax.vmap(f))(V)
    for i in range(4):
        want = f(V[i])
        np.testing.assert_allclose(got[0][i], want[0], rtol=tol(vdt))
        np.testing.assert_allclose(got[1][i], want[1], rtol=tol(vdt))


HB = B[:, 0] + 0.25j * B[:, 1]


def test_complex_solve_derivatives_in_b_and_values():
    rows, cols, vals = HERM
    check_grads(lambda b: morvane.solve(morvane.COO(rows, cols, vals, N), b), (HB,), order=2,
                modes=["fwd", "rev"])
    sym = mirrored(rows, cols)
    check_grads(lambda v: morvane.solve(morvane.COO(rows, cols, sym(v), N), HB), (vals,), order=1,
                modes=["fwd", "rev"])
    F = morvane.factor(morvane.COO(rows, cols, vals, N))
    check_grads(lambda b: F.solve(b, mode=4), (HB,), order=1, modes=["fwd", "rev"])


def test_imaginary_part_of_the_diagonal_is_ignored():
    rows, cols, vals = HERM
    tilted = vals + np.where(rows == cols, 0.5j, 0)
    M = morvane.COO(rows, cols, tilted, N)
    np.testing.assert_allclose(morvane.solve(M, HB), morvane.solve(matrix(np.complex128), HB),
                               rtol=1e-13)
    assert morvane.logdet(M) == morvane.logdet(matrix(np.complex128))


def test_complex_value_gradient_matches_dense_reference():
    rows, cols, vals = HERM

    def loss(solver, v):
        return jnp.sum(jnp.abs(solver(v)) ** 2)

    sparse = lambda v: morvane.solve(morvane.COO(rows, cols, v, N), HB)  # noqa: E731

    def dense_solve(v):
        # A Hermitian matrix's diagonal is real: its imaginary part is ignored.
        v = jnp.where(rows == cols, jnp.real(v), jnp.where(rows < cols, v, 0))
        M = jnp.zeros((N, N), v.dtype).at[rows, cols].add(v)
        return jnp.linalg.solve(M + jnp.triu(M, 1).conj().T, HB)

    np.testing.assert_allclose(jax.grad(lambda v: loss(sparse, v))(vals),
                               jax.grad(lambda v: loss(dense_solve, v))(vals), rtol=1e-9, atol=1e-12)


X64_OFF = textwrap.dedent("""
    import jax, numpy as np
    import morvane
    assert not jax.config.jax_enable_x64
    rows = np.array([0, 1, 2, 0, 1], np.int32)
    cols = np.array([0, 1, 2, 1, 2], np.int32)
    for dtype in (np.float32, np.complex64):
        vals = np.array([4, 4, 4, 1, 1], dtype) + (0.5j * np.array([0, 0, 0, 1, 1]) if dtype == np.complex64 else 0)
        A = np.diag(vals[:3].real.astype(np.complex128))
        A[0, 1], A[1, 2] = vals[3], vals[4]
        A[1, 0], A[2, 1] = np.conj(vals[3]), np.conj(vals[4])
        M = morvane.COO(rows, cols, vals.astype(dtype), 3)
        b = np.array([1, 2, 3], dtype)
        x = jax.jit(morvane.solve)(M, b)
        assert x.dtype == dtype, x.dtype
        assert np.allclose(x, np.linalg.solve(A, b), rtol=1e-5)
        ld = morvane.logdet(M)
        assert ld.dtype == np.float32 and np.isclose(ld, np.linalg.slogdet(A)[1], rtol=1e-5)
        F = morvane.factor(M)
        assert np.allclose(F.solve(b, mode=0), x, rtol=1e-6) and F.token.dtype == np.int32
        xs = jax.vmap(lambda s: morvane.solve(morvane.COO(rows, cols, vals * s, 3), b))(np.array([1, 2], np.float32))
        assert np.allclose(xs[1], x / 2, rtol=1e-5)
    xr, ld = morvane.updown_solve(morvane.COO(rows, cols, np.array([4, 4, 4, 1, 1], np.float32), 3),
                                  np.ones((3, 1), np.float32), np.ones(3, np.float32))
    assert xr.dtype == np.float32
    print("ok")
""")


def test_default_configuration_without_x64():
    env = {k: v for k, v in __import__("os").environ.items() if k != "JAX_ENABLE_X64"}
    out = subprocess.run([sys.executable, "-c", X64_OFF], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]
