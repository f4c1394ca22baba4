"""The LU functions of the public API on every value dtype: float32, float64,
complex64, complex128 and their mixtures, the three solve systems, the sign
of the determinant, vmap, derivatives with JAX's complex conventions, and
the dtypes and arguments they refuse."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import morvane
from api_support import general_triplets

N = 9
F32, F64, C64, C128 = np.float32, np.float64, np.complex64, np.complex128
OPS = {"N": lambda A: A, "T": lambda A: A.T, "H": lambda A: A.conj().T}


def complex_triplets(n=N, seed=0):
    """An unsymmetric complex matrix as COO triplets with a duplicate entry:
    a well-conditioned real matrix plus imaginary parts on its pattern."""
    rows, cols, vals, A = general_triplets(n, seed=seed)
    rng = np.random.default_rng(seed)
    imag = rng.standard_normal(vals.size)
    imag[-1] = imag[0]  # the duplicate of entry 0 keeps the split in half
    vals = vals + 1j * imag * np.abs(vals)
    D = np.zeros((n, n), complex)
    np.add.at(D, (rows, cols), vals)
    return rows, cols, vals, D


def rtol_for(dtype):
    return 1e-4 if np.dtype(dtype) in (np.dtype(F32), np.dtype(C64)) else 1e-10


@pytest.mark.parametrize("a_dtype,b_dtype,x_dtype", [
    (F32, F32, F32), (F64, F64, F64), (C64, C64, C64), (C128, C128, C128),
    (F32, F64, F64), (F64, C128, C128), (F32, C64, C64), (F64, C64, C128),
    (C128, F64, C128), (C64, F32, C64), (C64, C128, C128),
])
@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_lu_solve_every_dtype(a_dtype, b_dtype, x_dtype, trans):
    complex_a = np.issubdtype(a_dtype, np.complexfloating)
    rows, cols, vals, A = (complex_triplets if complex_a else general_triplets)(N, seed=5)
    rng = np.random.default_rng(6)
    B = rng.standard_normal((N, 2)) + (1j * rng.standard_normal((N, 2))
                                       if np.issubdtype(b_dtype, np.complexfloating) else 0)
    A = A.astype(a_dtype).astype(C128)
    B = B.astype(b_dtype)
    M = morvane.COO(rows, cols, vals.astype(a_dtype), N)
    for b in (B, B[:, 0]):
        x = jax.jit(morvane.lu_solve, static_argnames="trans")(M, b, trans=trans)
        assert x.dtype == x_dtype
        np.testing.assert_allclose(x, np.linalg.solve(OPS[trans](A), b), rtol=rtol_for(x_dtype),
                                   atol=rtol_for(x_dtype) * 1e-2)


def test_real_matrix_solves_complex_b_with_one_factorization():
    rows, cols, vals, A = general_triplets(N, seed=21)
    M = morvane.COO(rows, cols, vals * 1.0001, N)
    b = np.arange(N) + 1j * np.arange(N)[::-1]
    before = morvane.factorization_count()
    x = morvane.lu_solve(M, b)
    assert morvane.factorization_count() - before == 1
    # Neither part is lost: x is the solve of each part.
    np.testing.assert_allclose(x.real, morvane.lu_solve(M, b.real), rtol=1e-12)
    np.testing.assert_allclose(x.imag, morvane.lu_solve(M, b.imag), rtol=1e-12)
    assert morvane.factorization_count() - before == 1


def test_true_means_transpose_and_h_of_real_matrix_is_transpose():
    rows, cols, vals, A = general_triplets(N, seed=7)
    M = morvane.COO(rows, cols, vals, N)
    b = np.linspace(1, 2, N)
    x = morvane.lu_solve(M, b, trans="T")
    np.testing.assert_array_equal(morvane.lu_solve(M, b, trans=True), x)
    np.testing.assert_array_equal(morvane.lu_solve(M, b, trans="H"), x)
    np.testing.assert_array_equal(morvane.lu_solve(M, b, trans=False),
                                  morvane.lu_solve(M, b, trans="N"))


# -- determinants ------------------------------------------------------------

def permutation_matrix(n, seed):
    """A scaled permutation matrix: every diagonal entry zero (where the
    permutation has no fixed point), so KLU must pivot and its BTF splits the
    matrix into 1 x 1 blocks; det = sign(perm) * prod(values)."""
    rng = np.random.default_rng(seed)
    perm = rng.permutation(n)
    while (perm == np.arange(n)).any():
        perm = rng.permutation(n)
    vals = rng.uniform(0.5, 2.0, n) * rng.choice([-1.0, 1.0], n)
    A = np.zeros((n, n))
    A[np.arange(n), perm] = vals
    return np.arange(n), perm, vals, A


def block_triangular(n, seed):
    """Irreducible diagonal blocks coupled by entries above them only, rows
    and columns then shuffled: BTF recovers blocks of several sizes, with
    off-diagonal blocks and global permutations."""
    rng = np.random.default_rng(seed)
    A = np.zeros((n, n))
    edges = [0, 3, 4, 8, n]
    for lo, hi in zip(edges[:-1], edges[1:]):
        k = hi - lo
        A[lo:hi, lo:hi] = rng.standard_normal((k, k)) + np.diag(rng.choice([-3.0, 3.0], k))
    upper = np.triu(rng.random((n, n)) < 0.3, 1)
    A = np.where(upper & (A == 0), rng.standard_normal((n, n)), A)
    p, q = rng.permutation(n), rng.permutation(n)
    A = A[p][:, q]
    I, J = np.nonzero(A)
    return I, J, A[I, J], A


MATRICES = {
    "general": lambda s: general_triplets(N, seed=s),
    "permutation": lambda s: permutation_matrix(N + 3, s),
    "block triangular": lambda s: block_triangular(12, s),
}


@pytest.mark.parametrize("kind", list(MATRICES))
@pytest.mark.parametrize("seed", range(6))
def test_lu_slogdet_sign_of_real_matrices(kind, seed):
    rows, cols, vals, A = MATRICES[kind](seed)
    n = A.shape[0]
    # Negating one row flips the sign: both signs occur in every family.
    for flip in (1.0, -1.0):
        v = np.where(rows == 0, flip * vals, vals)
        D = A.copy()
        D[0] *= flip
        sign, logabs = jax.jit(morvane.lu_slogdet)(morvane.COO(rows, cols, v, n))
        want = np.linalg.slogdet(D)
        assert sign.dtype == np.float64 and sign == want.sign
        np.testing.assert_allclose(logabs, want.logabsdet, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(morvane.lu_logabsdet(morvane.COO(rows, cols, v, n)), logabs,
                                   rtol=1e-14)


@pytest.mark.parametrize("kind", list(MATRICES))
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dtype", [C128, C64])
def test_lu_slogdet_of_complex_matrices(kind, seed, dtype):
    rows, cols, vals, A = MATRICES[kind](seed)
    phases = np.exp(1j * np.random.default_rng(seed).uniform(0, 2 * np.pi, vals.size))
    vals = vals * phases
    D = np.zeros(A.shape, complex)
    np.add.at(D, (rows, cols), vals)
    sign, logabs = morvane.lu_slogdet(morvane.COO(rows, cols, vals.astype(dtype), A.shape[0]))
    assert sign.dtype == dtype and logabs.dtype == np.finfo(dtype).dtype
    want = np.linalg.slogdet(D)
    tol = 1e-5 if dtype == C64 else 1e-12
    np.testing.assert_allclose(sign, want.sign, atol=tol)
    np.testing.assert_allclose(logabs, want.logabsdet, rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", [F32, F64, C64, C128])
def test_lu_factor_of_every_dtype(dtype):
    complex_a = np.issubdtype(dtype, np.complexfloating)
    rows, cols, vals, A = (complex_triplets if complex_a else general_triplets)(N, seed=8)
    M = morvane.COO(rows, cols, vals.astype(dtype), N)
    F = jax.jit(morvane.lu_factor)(M)
    assert F.token.dtype == np.int32 and F.token.shape == (4,) and F.dtype == dtype
    b = np.linspace(-1, 1, N).astype(F32)
    for trans in ("N", "T", "H"):
        x = jax.jit(lambda F, b: F.solve(b, trans=trans))(F, b)
        assert x.dtype == np.result_type(dtype, F32)
        np.testing.assert_allclose(x, morvane.lu_solve(M, b, trans=trans), rtol=rtol_for(dtype))
    sign, logabs = F.slogdet()
    want_sign, want_log = morvane.lu_slogdet(M)
    assert sign == want_sign and logabs == want_log
    assert F.logabsdet() == want_log


@pytest.mark.parametrize("dtype", [F32, C128])
def test_empty_system_of_every_dtype(dtype):
    e = np.zeros(0, np.int32)
    M = morvane.COO(e, e, np.zeros(0, dtype), 0)
    assert morvane.lu_solve(M, np.zeros((0, 2), F32)).dtype == np.result_type(dtype, F32)
    sign, logabs = morvane.lu_slogdet(M)
    assert sign == 1 and sign.dtype == dtype and logabs == 0
    F = morvane.lu_factor(M)
    assert F.slogdet()[0] == 1 and F.solve(np.zeros(0, dtype)).shape == (0,)


# -- vmap ----------------------------------------------------------------------

def test_vmap_matches_a_loop_on_complex_values():
    rows, cols, vals, _ = complex_triplets(N, seed=9)
    rng = np.random.default_rng(9)
    V = vals * (1 + 0.1 * rng.standard_normal((3, vals.size)))
    B = rng.standard_normal((3, N)) + 1j * rng.standard_normal((3, N))
    solve = lambda v, b: morvane.lu_solve(morvane.COO(rows, cols, v, N), b, trans="H")  # noqa: E731
    slogdet = lambda v: morvane.lu_slogdet(morvane.COO(rows, cols, v, N))  # noqa: E731
    xs = jax.jit(jax.vmap(solve))(V, B)
    signs, logs = jax.vmap(slogdet)(V)
    Fs = jax.vmap(lambda v: morvane.lu_factor(morvane.COO(rows, cols, v, N)))(V)
    assert Fs.token.shape == (3, 4)
    fx = jax.vmap(lambda F, b: F.solve(b, trans="H"))(Fs, B)
    f_signs, f_logs = jax.vmap(lambda F: F.slogdet())(Fs)
    for k in range(3):
        np.testing.assert_allclose(xs[k], solve(V[k], B[k]), rtol=1e-13)
        np.testing.assert_allclose(fx[k], xs[k], rtol=1e-13)
        s, l = slogdet(V[k])
        np.testing.assert_allclose([signs[k], f_signs[k]], [s, s], rtol=1e-14)
        np.testing.assert_allclose([logs[k], f_logs[k]], [l, l], rtol=1e-14)


# -- derivatives ---------------------------------------------------------------

@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("a_dtype,b_dtype,order", [(C128, C128, 2), (F64, C128, 1), (C128, F64, 1)])
def test_lu_solve_derivatives_on_complex_inputs(trans, a_dtype, b_dtype, order):
    rows, cols, vals, _ = complex_triplets(6, seed=10)
    vals = vals if a_dtype == C128 else vals.real
    rng = np.random.default_rng(10)
    b = rng.standard_normal(6) + (1j * rng.standard_normal(6) if b_dtype == C128 else 0)

    @jax.jit
    def f(v, b):
        return morvane.lu_solve(morvane.COO(rows, cols, v, 6), b, trans=trans)

    check_grads(f, (vals, b), order=order, modes=["fwd", "rev"])


@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_factor_solve_derivative_in_b(trans):
    rows, cols, vals, _ = complex_triplets(6, seed=11)
    F = morvane.lu_factor(morvane.COO(rows, cols, vals, 6))
    b = np.linspace(0, 1, 6) + 0.5j
    check_grads(lambda b: F.solve(b, trans=trans), (b,), order=2, modes=["fwd", "rev"])


DETERMINANTS = {
    "lu_slogdet": lambda M: morvane.lu_slogdet(M)[1],
    "lu_logabsdet": morvane.lu_logabsdet,
    "lu_factor": lambda M: morvane.lu_factor(M).logabsdet(),
}


@pytest.mark.parametrize("dtype", [F32, F64, C64, C128])
@pytest.mark.parametrize("name", DETERMINANTS)
def test_determinant_gradients_in_every_dtype_and_no_second_derivative(name, dtype):
    # The gradient of log|det A| in the values is (A^-1)_ji at each entry
    # (i, j), in the values' dtype; second derivatives name the function
    # that refuses them.
    if np.issubdtype(dtype, np.complexfloating):
        rows, cols, vals, D = complex_triplets(N, seed=12)
    else:
        rows, cols, vals, D = general_triplets(N, seed=12)
    vals = vals.astype(dtype)
    det = DETERMINANTS[name]
    loss = lambda v: det(morvane.COO(rows, cols, v, N))  # noqa: E731
    g = jax.jit(jax.grad(loss))(vals)
    assert g.dtype == dtype
    np.testing.assert_allclose(g, np.linalg.inv(D)[cols, rows], rtol=rtol_for(dtype),
                               atol=rtol_for(dtype) * np.abs(np.linalg.inv(D)).max())
    refusing = "LUFactor.slogdet" if name == "lu_factor" else f"morvane.{name}"
    with pytest.raises(NotImplementedError, match=f"^{refusing}: second derivatives"):
        jax.grad(lambda v: jnp.sum(jnp.real(jax.grad(loss)(v))))(vals)


# -- refused input ---------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float16, jnp.bfloat16, np.bool_])
@pytest.mark.parametrize("where", ["values", "b"])
def test_unsupported_dtypes_are_refused_at_trace_time(dtype, where):
    rows, cols, vals, _ = general_triplets(N, seed=13)
    v = vals.astype(dtype) if where == "values" else vals
    b = np.ones(N, dtype) if where == "b" else np.ones(N)
    pattern = (f"morvane.lu_solve: {where} has dtype {np.dtype(dtype).name}; morvane takes "
               "float32, float64, complex64 or complex128 values")
    with pytest.raises(TypeError, match=pattern):
        jax.jit(lambda v, b: morvane.lu_solve(morvane.COO(rows, cols, v, N), b))(v, b)
    if where == "values":
        for fn in (morvane.lu_slogdet, morvane.lu_logabsdet, morvane.lu_factor):
            with pytest.raises(TypeError, match=f"morvane.{fn.__name__}: values has dtype"):
                fn(morvane.COO(rows, cols, v, N))


@pytest.mark.parametrize("trans", ["X", "t", 3, -1, None, 1.0])
def test_unknown_trans_is_refused(trans):
    rows, cols, vals, _ = general_triplets(N, seed=14)
    M = morvane.COO(rows, cols, vals, N)
    with pytest.raises(ValueError, match=r"morvane.lu_solve: trans must be False or 'N'.*got "):
        morvane.lu_solve(M, np.ones(N), trans=trans)
    with pytest.raises(ValueError, match=r"LUFactor.solve: trans must be"):
        morvane.lu_factor(M).solve(np.ones(N), trans=trans)
