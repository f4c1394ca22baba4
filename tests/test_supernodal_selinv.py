"""The selected inverse read from CHOLMOD's own factor (chol_selinv,
chol_token_diag_inv, chol_token_selinv and the public functions on them):
A^-1 at A's entries
and A^-1's diagonal against dense inverses, on supernodal and simplicial
factors, real and Hermitian; agreement with the scalar sweep of selinv_f64;
the logdet gradient; value reuse, batches, tokens and threads."""

import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import morvane
import morvane_cpp
from api_support import mirrored
from support import call, raises_ffi
from vmap_support import check_vmap

# --- matrices ---------------------------------------------------------------


def _grid_mask(shape):
    """Upper-triangle adjacency of the nearest-neighbour grid graph."""
    n = int(np.prod(shape))
    idx = np.arange(n).reshape(shape)
    mask = np.zeros((n, n), bool)
    for axis in range(len(shape)):
        a = np.take(idx, range(shape[axis] - 1), axis=axis).ravel()
        b = np.take(idx, range(1, shape[axis]), axis=axis).ravel()
        mask[a, b] = True
    return mask


def _random_mask(n, per_row, seed):
    rng = np.random.default_rng(seed)
    mask = np.zeros((n, n), bool)
    mask[np.repeat(np.arange(n), per_row), rng.integers(0, n, n * per_row)] = True
    return np.triu(mask | mask.T, 1)


def _dense_column_mask(n):
    mask = _grid_mask((n,))
    mask[0, 1:] = True
    return mask


def _two_components_mask():
    a, b = _grid_mask((12, 12)), _grid_mask((50,))
    mask = np.zeros((a.shape[0] + b.shape[0],) * 2, bool)
    mask[:a.shape[0], :a.shape[0]] = a
    mask[a.shape[0]:, a.shape[0]:] = b
    return mask


# Upper-triangle patterns (strictly above the diagonal) of the fill shapes
# that matter: no fill, fill along separators in 2-D and 3-D, irregular
# fill, one dense column, a block-diagonal matrix, and a single entry.
PATTERNS = {
    "tridiagonal": lambda: _grid_mask((150,)),
    "grid2d": lambda: _grid_mask((25, 27)),
    "grid3d": lambda: _grid_mask((9, 8, 10)),
    "random": lambda: _random_mask(300, 3, seed=5),
    "dense_column": lambda: _dense_column_mask(200),
    "two_components": _two_components_mask,
    "n1": lambda: np.zeros((1, 1), bool),
}


def hpd_matrix(mask, complex_values=False, seed=0):
    """A strictly diagonally dominant symmetric (Hermitian with complex
    values) matrix on the pattern `mask` (upper triangle)."""
    rng = np.random.default_rng(seed)
    n = mask.shape[0]
    upper = np.where(mask, rng.uniform(-1, 1, (n, n)), 0.0)
    if complex_values:
        upper = upper * np.exp(1j * rng.uniform(0, 2 * np.pi, (n, n)))
    A = upper + np.conj(upper).T
    return A + np.diag(np.abs(A).sum(axis=1) + 0.5)


def coo_of(A, seed=0):
    """COO triplets that ask for the upper triangle, the mirror of a third of
    the entries above the diagonal (below it: answered, checked against its
    mirror as input) and two repeated diagonal entries (given as duplicates
    summing to A)."""
    I, J = np.nonzero(np.triu(A))
    V = A[I, J]
    rng = np.random.default_rng(seed)
    off = np.flatnonzero(I < J)
    low = rng.choice(off, off.size // 3, replace=False) if off.size else off
    dup = np.flatnonzero(I == J)[:2]
    V = V.copy()
    V[dup] /= 2
    rows = np.concatenate([I, J[low], I[dup]]).astype(np.int32)
    cols = np.concatenate([J, I[low], J[dup]]).astype(np.int32)
    vals = np.concatenate([V, A[J[low], I[low]], V[dup]])
    return rows, cols, vals


@pytest.fixture
def factor_kind():
    """Sets CHOLMOD's supernodal/simplicial choice for the patterns analysed
    in the test (the caches are cleared so that the test's patterns are
    analysed anew) and restores the default afterwards."""

    def use(mode):
        morvane_cpp.set_supernodal(mode)
        morvane_cpp.clear_cache()

    yield use
    morvane_cpp.set_supernodal(1)
    morvane_cpp.clear_cache()


def selinv_call(rows, cols, vals, n, diag_only=False, jit=False):
    """chol_selinv through jax.ffi: (Z, log det)."""
    vals = np.asarray(vals)
    real = np.finfo(vals.dtype).dtype
    lead = vals.shape[:-1]
    z = jax.ShapeDtypeStruct((*lead, n) if diag_only else vals.shape,
                             real if diag_only else vals.dtype)
    return call("chol_selinv", (z, jax.ShapeDtypeStruct(lead, real)), rows, cols, vals,
                jit=jit, n=np.int64(n), diag_only=np.int64(diag_only), zero_unmirrored=np.int64(0),
                on_failure=np.int64(0))


def rel_err(x, ref):
    return np.abs(np.asarray(x) - ref).max() / np.abs(ref).max()


# --- values -----------------------------------------------------------------


@pytest.mark.parametrize("mode", [0, 2])
@pytest.mark.parametrize("complex_values", [False, True])
@pytest.mark.parametrize("name", PATTERNS)
def test_matches_dense_inverse(factor_kind, name, complex_values, mode):
    factor_kind(mode)
    A = hpd_matrix(PATTERNS[name](), complex_values, seed=len(name))
    rows, cols, vals = coo_of(A, seed=mode)
    Ainv = np.linalg.inv(A)
    M = (rows, cols, vals, A.shape[0])
    z = morvane.selinv(M)
    assert z.dtype == vals.dtype
    assert rel_err(z, Ainv[rows, cols]) < 1e-12
    d = morvane.selinv(M, diag_only=True)
    assert d.dtype == np.float64 and d.shape == (A.shape[0],)
    assert rel_err(d, np.diag(Ainv).real) < 1e-12
    assert rel_err(morvane.factor(M).diag_inv(), np.diag(Ainv).real) < 1e-12
    if not complex_values:
        # The scalar sweep of the specified handler answers the same.
        assert rel_err(z, morvane_cpp.selinv_np(rows, cols, vals, A.shape[0])) < 1e-10


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("shape", [(60, 61), (13, 14, 15)])
def test_agrees_with_specified_sweep_on_larger_grids(factor_kind, shape, mode):
    factor_kind(mode)
    A = hpd_matrix(_grid_mask(shape), seed=3)
    rows, cols, vals = coo_of(A)
    n = A.shape[0]
    old = morvane_cpp.selinv_np(rows, cols, vals, n)
    z, logdet = selinv_call(rows, cols, vals, n)
    np.testing.assert_allclose(z, old, rtol=1e-10, atol=1e-10 * np.abs(old).max())
    d, _ = selinv_call(rows, cols, vals, n, diag_only=True)
    on_diag = rows == cols
    np.testing.assert_allclose(d[rows[on_diag]], old[on_diag], rtol=1e-10)
    np.testing.assert_allclose(logdet, morvane_cpp.logdet_np(rows, cols, vals, n), rtol=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
@pytest.mark.parametrize("jit", [False, True])
def test_handler_batches_every_dtype(dtype, jit):
    complex_values = np.issubdtype(dtype, np.complexfloating)
    mats = [hpd_matrix(_grid_mask((9, 7)), complex_values, seed=s) for s in (1, 2, 3)]
    mats = [np.where(mats[0] != 0, M, 0) for M in mats]  # one pattern
    rows, cols, _ = coo_of(mats[0])
    vals = np.stack([coo_of(M)[2] for M in mats]).astype(dtype)
    n = mats[0].shape[0]
    z, logdet = selinv_call(rows, cols, vals, n, jit=jit)
    d, logdet_d = selinv_call(rows, cols, vals, n, diag_only=True, jit=jit)
    assert z.dtype == dtype and d.dtype == np.finfo(dtype).dtype
    tol = 1e-5 if np.finfo(dtype).bits == 32 else 1e-12
    for k, M in enumerate(mats):
        Minv = np.linalg.inv(M)
        assert rel_err(z[k], Minv[rows, cols]) < tol
        assert rel_err(d[k], np.diag(Minv).real) < tol
        np.testing.assert_allclose(logdet[k], np.linalg.slogdet(M)[1], rtol=tol)
        np.testing.assert_allclose(logdet_d[k], logdet[k], rtol=tol)


def test_repeated_calls_with_changing_values_on_one_pattern():
    mask = _grid_mask((21, 23))
    mats = [hpd_matrix(mask, seed=s) for s in range(3)]
    rows, cols, _ = coo_of(mats[0])
    M = lambda A: (rows, cols, coo_of(A)[2], A.shape[0])  # noqa: E731
    tokens = [morvane.factor(M(A)) for A in mats]
    for A in mats * 2 + mats[::-1]:
        Ainv = np.linalg.inv(A)
        assert rel_err(morvane.selinv(M(A)), Ainv[rows, cols]) < 1e-12
        assert rel_err(morvane.selinv(M(A), diag_only=True), np.diag(Ainv)) < 1e-12
    # Held factors answer for their own values, whatever was factorized since.
    for token, A in zip(tokens, mats):
        assert rel_err(token.diag_inv(), np.diag(np.linalg.inv(A))) < 1e-12


def test_inverse_reuses_the_factorization_just_made():
    A = hpd_matrix(_grid_mask((17, 19)), seed=9)
    rows, cols, vals = coo_of(A)
    M = (rows, cols, vals, A.shape[0])
    before = morvane_cpp.factorization_count()
    # JAX dispatches asynchronously: the counter is read once results exist.
    jax.block_until_ready([
        jax.value_and_grad(lambda v: morvane.logdet((rows, cols, v, A.shape[0])))(vals),
        morvane.selinv(M), morvane.selinv(M, diag_only=True), morvane.factor(M).diag_inv()])
    assert morvane_cpp.factorization_count() - before == 1
    # A batch of value sets: one factorization per item for value and gradient.
    batch = np.stack([vals * 1.5, vals * 1.25])
    before = morvane_cpp.factorization_count()
    jax.block_until_ready(
        jax.vmap(jax.value_and_grad(lambda v: morvane.logdet((rows, cols, v, A.shape[0]))))(batch))
    assert morvane_cpp.factorization_count() - before == 2


# --- derivatives ------------------------------------------------------------


@pytest.mark.parametrize("mode", [0, 2])
@pytest.mark.parametrize("complex_values", [False, True])
def test_logdet_gradient(factor_kind, complex_values, mode):
    factor_kind(mode)
    A = hpd_matrix(_grid_mask((6, 7)), complex_values, seed=4)
    rows, cols, vals = coo_of(A)
    n = A.shape[0]
    # Entries below the diagonal follow their mirrors, so that a perturbed
    # matrix stays Hermitian; they carry no derivative of their own.
    sym = mirrored(rows, cols)
    f = lambda v: morvane.logdet((rows, cols, sym(v), n))  # noqa: E731
    # A complex diagonal would leave the Hermitian matrices: the check moves
    # the entries off the diagonal only.
    off = rows != cols
    on_off = lambda v_off: f(jnp.asarray(vals).at[off].set(v_off))  # noqa: E731
    check_grads(on_off, (vals[off],), order=1, modes=("fwd", "rev"), atol=1e-6, rtol=1e-6)
    if not complex_values:
        # d log det / dA_ij = (A^-1)_ij, counted twice above the diagonal.
        w = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))
        np.testing.assert_allclose(jax.grad(f)(vals), w * np.linalg.inv(A)[rows, cols],
                                   rtol=1e-12, atol=1e-14)


def test_selinv_is_not_differentiable():
    A = hpd_matrix(_grid_mask((4, 4)))
    rows, cols, vals = coo_of(A)
    with pytest.raises(NotImplementedError,
                       match="morvane.selinv: the selected inverse is not differentiable"):
        jax.grad(lambda v: morvane.selinv((rows, cols, v, 16), diag_only=True).sum())(vals)


# --- batches, tokens and errors ---------------------------------------------


def test_vmap_of_public_functions():
    mask = _grid_mask((8, 9))
    mats = [hpd_matrix(mask, seed=s) for s in (5, 6)]
    rows, cols, _ = coo_of(mats[0])
    batch = jnp.asarray(np.stack([coo_of(A)[2] for A in mats]))
    n = mask.shape[0]
    z = jax.vmap(lambda v: morvane.selinv((rows, cols, v, n)))(batch)
    d = jax.vmap(lambda v: morvane.selinv((rows, cols, v, n), diag_only=True))(batch)
    dt = jax.vmap(lambda v: morvane.factor((rows, cols, v, n)).diag_inv())(batch)
    for k, A in enumerate(mats):
        Ainv = np.linalg.inv(A)
        assert rel_err(z[k], Ainv[rows, cols]) < 1e-12
        assert rel_err(d[k], np.diag(Ainv)) < 1e-12
        assert rel_err(dt[k], np.diag(Ainv)) < 1e-12


@pytest.mark.parametrize("op, target", [
    (lambda M, b: morvane.selinv(M), "chol_selinv"),
    (lambda M, b: morvane.selinv(M, diag_only=True), "chol_selinv"),
    (lambda M, b: morvane.factor(M).diag_inv(), "chol_token_diag_inv"),
    (lambda M, b: morvane.factor(M).selinv(), "chol_token_selinv"),
], ids=["selinv", "diag_only", "factor.diag_inv", "factor.selinv"])
def test_vmap_runs_one_batched_call(op, target):
    check_vmap("spd", op, target)


def _held_factors(rows, cols, vals, n):
    """int32 (batch, 4) tokens of one chol_factor call on a batch of values."""
    return call("chol_factor", jax.ShapeDtypeStruct((vals.shape[0], 4), np.int32), rows, cols,
                vals, n=np.int64(n), on_failure=np.int64(0))


def token_selinv(token, z_dtype, nnz, jit=False):
    lead = np.shape(token)[:-1]
    return call("chol_token_selinv", jax.ShapeDtypeStruct((*lead, nnz), z_dtype), token, jit=jit,
                nnz=np.int64(nnz))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_factor_selinv_matches_selinv_without_factorizing(dtype):
    """CholeskyFactor.selinv() answers what morvane.selinv does for the
    values it was made from (lower-triangle positions included), after the
    pattern has factorized other values and without a new factorization."""
    complex_values = np.issubdtype(dtype, np.complexfloating)
    A = hpd_matrix(_grid_mask((7, 6)), complex_values, seed=21)
    rows, cols, vals = coo_of(A)
    # One more position below the diagonal, (j, i), whose mirror is stored.
    i, j = next((int(r), int(c)) for r, c in zip(rows, cols) if r < c and
                not ((rows == c) & (cols == r)).any())
    rows, cols, vals = np.r_[rows, j], np.r_[cols, i], np.r_[vals, A[j, i]].astype(dtype)
    n = A.shape[0]
    F = morvane.factor((rows, cols, vals, n))
    expected = morvane.selinv((rows, cols, vals, n))
    morvane.logdet((rows, cols, vals * 2, n))
    before = morvane.factorization_count()
    z = F.selinv()
    assert morvane.factorization_count() == before
    assert z.dtype == expected.dtype and z.shape == (rows.size,)
    np.testing.assert_array_equal(z, expected)
    tol = 1e-5 if np.finfo(dtype).bits == 32 else 1e-12
    Ainv = np.linalg.inv(A)
    assert rel_err(z[:-1], Ainv[rows[:-1], cols[:-1]]) < tol
    assert abs(z[-1] - Ainv[j, i]) < tol * abs(Ainv).max()


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
@pytest.mark.parametrize("jit", [False, True])
def test_held_factors_answer_for_their_own_values(dtype, jit):
    """A^-1 at A's entries from held factors, one token or a batch, without a
    factorization, whatever the pattern has factorized since."""
    complex_values = np.issubdtype(dtype, np.complexfloating)
    mats = [hpd_matrix(_grid_mask((9, 8)), complex_values, seed=s) for s in (11, 12, 13)]
    mats = [np.where(mats[0] != 0, M, 0) for M in mats]  # one pattern
    rows, cols, _ = coo_of(mats[0])
    vals = np.stack([coo_of(M)[2] for M in mats]).astype(dtype)
    n, nnz = mats[0].shape[0], rows.size
    tokens = _held_factors(rows, cols, vals, n)
    selinv_call(rows, cols, vals[:1] * 3, n)  # the working factor moves on
    before = morvane_cpp.factorization_count()
    z = token_selinv(tokens, dtype, nnz, jit=jit)
    z_last = token_selinv(tokens[2], dtype, nnz, jit=jit)
    assert morvane_cpp.factorization_count() == before
    assert z.dtype == dtype and z.shape == (3, nnz)
    tol = 1e-5 if np.finfo(dtype).bits == 32 else 1e-12
    for k, M in enumerate(mats):
        assert rel_err(z[k], np.linalg.inv(M)[rows, cols]) < tol
    np.testing.assert_array_equal(z_last, z[2])


# Checks against the held factor name the batch element (the token here is a
# batch of one); the result's dtype is checked before any.
@pytest.mark.parametrize("factor_dtype, z_dtype, extra, message", [
    (np.float64, np.float64, 1, "Zx has {given} entries per factor but the factor token's "
                                "matrix has {nnz} entries (batch element 0)"),
    (np.float64, np.complex128, 0, "result Zx must be real for a real factor (batch element 0)"),
    (np.complex128, np.float32, 0,
     "result Zx must be complex for a complex factor (batch element 0)"),
    (np.float64, np.int32, 0, "result Zx must be float32, float64, complex64 or complex128"),
])
def test_held_factor_selinv_refusals(factor_dtype, z_dtype, extra, message):
    A = hpd_matrix(_grid_mask((3, 3)))
    rows, cols, vals = coo_of(A)
    nnz = rows.size
    token = _held_factors(rows, cols, vals[None].astype(factor_dtype), A.shape[0])
    with raises_ffi("INVALID_ARGUMENT", "morvane: " + message.format(given=nnz + extra, nnz=nnz)):
        token_selinv(token, z_dtype, nnz + extra)


def test_held_factor_selinv_refuses_tokens_and_results():
    A = hpd_matrix(_grid_mask((3, 3)))
    rows, cols, vals = coo_of(A)
    nnz = rows.size
    token = _held_factors(rows, cols, vals[None], A.shape[0])
    with raises_ffi("INVALID_ARGUMENT",
                    f"morvane: result Zx holds {nnz - 1} elements but {nnz} are written"):
        call("chol_token_selinv", jax.ShapeDtypeStruct((nnz - 1,), np.float64), token[0],
             nnz=np.int64(nnz))
    with raises_ffi("INVALID_ARGUMENT", "morvane: factor token must be int32 (4) or (batch, 4)"):
        token_selinv(token[:, :2], np.float64, nnz)
    morvane_cpp.clear_cache()
    with raises_ffi("INVALID_ARGUMENT", "morvane: stale factor token (pattern cleared) "
                                        "(batch element 0)"):
        token_selinv(token, np.float64, nnz)


def test_empty_matrix():
    empty = (np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0), 0)
    assert morvane.selinv(empty).shape == (0,)
    assert morvane.selinv(empty, diag_only=True).shape == (0,)
    assert morvane.factor(empty).diag_inv().shape == (0,)


def test_handler_errors():
    A = hpd_matrix(_grid_mask((3, 3)))
    rows, cols, vals = coo_of(A)
    n = A.shape[0]
    ld = jax.ShapeDtypeStruct((), np.float64)
    with raises_ffi("INVALID_ARGUMENT", "morvane: result Zx must be float32 or float64"):
        call("chol_selinv", (jax.ShapeDtypeStruct((n,), np.complex128), ld), rows, cols, vals,
             n=np.int64(n), diag_only=np.int64(1), zero_unmirrored=np.int64(0),
             on_failure=np.int64(0))
    with raises_ffi("INVALID_ARGUMENT",
                    f"morvane: result Zx holds {n - 1} elements but {n} are written"):
        call("chol_selinv", (jax.ShapeDtypeStruct((n - 1,), np.float64), ld), rows, cols, vals,
             n=np.int64(n), diag_only=np.int64(1), zero_unmirrored=np.int64(0),
             on_failure=np.int64(0))
    bad = vals.copy()
    bad[rows == cols] = -1.0
    with raises_ffi("INTERNAL", "morvane: matrix is not positive definite (failure at column 8)"):
        selinv_call(rows, cols, bad, n)
    token = np.asarray(morvane.factor((rows, cols, vals, n)).token)
    diag = jax.ShapeDtypeStruct((n + 1,), np.float64)
    with raises_ffi("INVALID_ARGUMENT", "morvane: diag has 10 entries per factor but the "
                    "factor token's matrix has dimension 9"):
        call("chol_token_diag_inv", diag, token, n=np.int64(n + 1))
    morvane_cpp.clear_cache()
    with raises_ffi("INVALID_ARGUMENT", "morvane: stale factor token (pattern cleared)"):
        call("chol_token_diag_inv", jax.ShapeDtypeStruct((n,), np.float64), token,
             n=np.int64(n))


# --- threads ----------------------------------------------------------------


def test_threads_with_other_cholesky_calls():
    """Selected inverses, diagonals, gradients and solves from several
    threads at once on shared and separate patterns all give the answers of
    the calls made one at a time."""
    shared = hpd_matrix(_grid_mask((15, 16)), seed=21)
    own = [hpd_matrix(_grid_mask((14, 13 + k)), seed=30 + k) for k in range(3)]
    jobs = []
    for A in [shared, *own]:
        rows, cols, vals = coo_of(A)
        n = A.shape[0]
        Ainv = np.linalg.inv(A)
        b = np.linspace(-1, 1, n)
        jobs.append(((rows, cols, vals, n), Ainv, b))
    grad = jax.jit(jax.grad(lambda v, r, c, n: morvane.logdet((r, c, v, n))), static_argnums=3)
    for (rows, cols, vals, n), _, _ in jobs:  # compile outside the threads
        grad(vals, rows, cols, n)
    failures = []

    def work(k):
        try:
            for step in range(6):
                (rows, cols, vals, n), Ainv, b = jobs[(k + step) % len(jobs)]
                scale = 1.0 + 0.5 * (step % 2)
                M = (rows, cols, vals * scale, n)
                w = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))
                assert rel_err(morvane.selinv(M), Ainv[rows, cols] / scale) < 1e-11
                assert rel_err(morvane.selinv(M, diag_only=True), np.diag(Ainv) / scale) < 1e-11
                assert rel_err(grad(M[2], rows, cols, n), w * Ainv[rows, cols] / scale) < 1e-11
                assert rel_err(morvane.solve(M, b), Ainv @ b / scale) < 1e-11
        except Exception as e:  # noqa: BLE001  (reported in the main thread)
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
