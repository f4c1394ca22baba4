"""The selected inverse of general matrices (morvane.lu_selinv and the
lu_selinv / lu_token_selinv calls) and the derivatives of the LU
log-determinants it gives, against dense NumPy inverses: both engines and
"auto", real and complex, matrices that need pivoting, block triangular
ones, meshes with wide supernodes, duplicates, batches, threads."""

import os
import re
import sys
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import morvane
import morvane_cpp
from support import call, raises_ffi
from vmap_support import check_vmap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import lu_matrices  # noqa: E402

METHODS = ["auto", "klu", "umfpack"]
CODE = {"auto": 0, "klu": 1, "umfpack": 2}


def dense(rows, cols, vals, n):
    D = np.zeros((n, n), np.result_type(vals, np.float64))
    np.add.at(D, (rows, cols), vals)
    return D


def transposed_inverse(rows, cols, vals, n):
    """(A^-1)(c, r) at every entry (r, c), from NumPy's dense inverse."""
    return np.linalg.inv(dense(rows, cols, vals, n))[cols, rows]


def with_extras(rows, cols, vals, rng):
    """The matrix with one entry split into duplicates at both ends of the
    list and an explicit zero at a new position."""
    n = int(max(rows.max(), cols.max())) + 1
    half = vals[0] / 2
    r, c = rng.integers(0, n, 2)
    return (np.concatenate([[rows[0]], rows[1:], [rows[0], r]]).astype(np.int32),
            np.concatenate([[cols[0]], cols[1:], [cols[0], c]]).astype(np.int32),
            np.concatenate([[half], vals[1:], [half, 0.0]]))


def random_matrix(n, seed, density=0.15):
    rng = np.random.default_rng(seed)
    A = np.where(rng.random((n, n)) < density, rng.standard_normal((n, n)), 0.0)
    A += np.diag(2.0 + np.abs(A).sum(axis=1))
    rows, cols = np.nonzero(A)
    return with_extras(rows, cols, A[rows, cols], rng) + (n,)


def zero_diagonal(n, seed):
    """No diagonal entry at all: a dominant permuted diagonal and a cycle,
    so that both engines pivot off the diagonal."""
    rng = np.random.default_rng(seed)
    A = np.where(rng.random((n, n)) < 0.2, rng.standard_normal((n, n)), 0.0)
    A[np.arange(n), rng.permutation(n)] += 4.0 + np.abs(A).sum(axis=1)
    A[np.arange(n), (np.arange(n) + 1) % n] += 1.0
    np.fill_diagonal(A, 0.0)
    rows, cols = np.nonzero(A)
    return rows.astype(np.int32), cols.astype(np.int32), A[rows, cols], n


def block_triangular(nblocks, size, seed):
    """Block upper triangular after a shuffle of rows and columns, with
    entries in the blocks above the diagonal: KLU's block triangular form
    finds the blocks. Also returns which entries lie outside the diagonal
    blocks."""
    rng = np.random.default_rng(seed)
    n = nblocks * size
    block = np.repeat(np.arange(nblocks), size)
    A = np.where(rng.random((n, n)) < 0.3, rng.standard_normal((n, n)), 0.0)
    A = np.where(block[:, None] <= block[None, :], A, 0.0)
    A += np.diag(3.0 + np.abs(A).sum(axis=1))
    rows, cols = np.nonzero(A)
    off = block[rows] != block[cols]
    rp, cp = rng.permutation(n), rng.permutation(n)
    return (rp[rows].astype(np.int32), cp[cols].astype(np.int32), A[rows, cols], n), off


def mesh(m):
    """2-D convection-diffusion: supernodes wide enough for the BLAS path."""
    rows, cols, vals, n = lu_matrices.convection_diffusion_2d(m)
    return rows, cols, vals / np.abs(vals).max(), n


def circuit(n):
    return lu_matrices.circuit(n, seed=3)


def dense_pattern(n, seed):
    """Most entries present: one wide supernode."""
    return random_matrix(n, seed, density=0.7)


CASES = {
    "random": lambda: random_matrix(40, 1),
    "zero diagonal": lambda: zero_diagonal(30, 2),
    "block triangular": lambda: block_triangular(5, 8, 3)[0],
    "singleton blocks": lambda: block_triangular(12, 1, 4)[0],
    "mesh": lambda: mesh(14),
    "circuit": lambda: circuit(300),
    "dense": lambda: dense_pattern(70, 5),
    "1 x 1": lambda: (np.zeros(1, np.int32), np.zeros(1, np.int32), np.array([-2.5]), 1),
}


def complexified(rows, cols, vals, n, seed=9):
    """The same magnitudes with random phases: diagonal dominance, and so
    nonsingularity, is kept."""
    phase = np.exp(1j * np.random.default_rng(seed).uniform(0, 2 * np.pi, vals.size))
    return rows, cols, vals * phase, n


def case(name, complex_values):
    m = CASES[name]()
    return complexified(*m) if complex_values else m


def assert_close_to_inverse(z, rows, cols, vals, n, rtol):
    ref = transposed_inverse(rows, cols, vals, n)
    scale = np.abs(ref).max()
    assert z.shape == ref.shape
    np.testing.assert_allclose(z, ref, rtol=0, atol=rtol * scale)


# -- the selected inverse against NumPy ------------------------------------------

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("name", list(CASES))
def test_selinv_matches_dense_inverse(name, complex_values, method):
    rows, cols, vals, n = case(name, complex_values)
    z = morvane.lu_selinv(morvane.COO(rows, cols, vals, n), method=method)
    assert z.dtype == (np.complex128 if complex_values else np.float64)
    assert_close_to_inverse(np.asarray(z), rows, cols, vals, n, rtol=1e-11)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("name", ["zero diagonal", "mesh"])
def test_single_precision_values_give_single_precision_results(name, dtype):
    rows, cols, vals, n = case(name, np.issubdtype(dtype, np.complexfloating))
    vals = vals.astype(dtype)
    z = jax.jit(lambda v: morvane.lu_selinv(morvane.COO(rows, cols, v, n)))(vals)
    assert z.dtype == dtype
    # Computed in double precision from the rounded values.
    assert_close_to_inverse(np.asarray(z), rows, cols, vals, n, rtol=1e-5)


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_entries_outside_the_diagonal_blocks_are_exact_zeros(complex_values):
    (rows, cols, vals, n), off = block_triangular(6, 7, seed=11)
    if complex_values:
        rows, cols, vals, n = complexified(rows, cols, vals, n)
    # KLU may split the blocks further; it never merges them.
    assert morvane_cpp._ext.lu_analysis(rows, cols, n)["nblocks"] >= 6
    assert off.sum() > 20
    z = np.asarray(morvane.lu_selinv(morvane.COO(rows, cols, vals, n), method="klu"))
    assert np.all(z[off] == 0)
    assert_close_to_inverse(z, rows, cols, vals, n, rtol=1e-12)


def test_new_pivot_orders_on_one_pattern_each_get_their_own_structure():
    # Value sets whose partial pivoting picks other rows change the factors'
    # structure: the plan kept with the pattern must follow, in both
    # directions, without mixing them up.
    n = 25
    rows, cols, vals, _ = zero_diagonal(n, seed=21)
    other = np.where(np.random.default_rng(21).random(vals.size) < 0.5, 6.0, 0.1) * vals
    for method in ("klu", "umfpack"):
        for v in (vals, other, vals, other * 1.5):
            z = morvane.lu_selinv(morvane.COO(rows, cols, v, n), method=method)
            assert_close_to_inverse(np.asarray(z), rows, cols, v, n, rtol=1e-11)


def test_value_sets_under_vmap_run_as_one_batch():
    rows, cols, vals, n = case("zero diagonal", True)
    batch = vals * np.array([[1.0], [0.5j], [2.0 - 1j]])
    run = jax.jit(jax.vmap(lambda v: morvane.lu_selinv(morvane.COO(rows, cols, v, n))))
    assert "lu_selinv" in run.lower(batch).as_text()
    z = np.asarray(run(batch))
    for k in range(3):
        assert_close_to_inverse(z[k], rows, cols, batch[k], n, rtol=1e-11)


def _grad_logabsdet(M, b):
    return jax.grad(lambda v: morvane.lu_logabsdet(morvane.COO(M.rows, M.cols, v, M.n)))(M.values)


def _grad_factor_logabsdet(M, b):
    return jax.grad(lambda v: morvane.lu_factor(
        morvane.COO(M.rows, M.cols, v, M.n)).logabsdet())(M.values)


@pytest.mark.parametrize("op, target", [
    (lambda M, b: morvane.lu_selinv(M), "lu_selinv"),
    (_grad_logabsdet, "lu_selinv"),
    (_grad_factor_logabsdet, "lu_token_selinv"),
], ids=["lu_selinv", "grad lu_logabsdet", "grad LUFactor.logabsdet"])
def test_vmap_runs_one_batched_call(op, target):
    check_vmap("gen", op, target)


def test_an_empty_matrix_gives_an_empty_result():
    empty = np.zeros(0, np.int32)
    assert morvane.lu_selinv(morvane.COO(empty, empty, np.zeros(0), 0)).shape == (0,)


def test_no_factorization_for_values_already_factored():
    rows, cols, vals, n = random_matrix(33, seed=31)
    M = morvane.COO(rows, cols, vals, n)
    sign, logabsdet = morvane.lu_slogdet(M)
    before = morvane.factorization_count()
    z = morvane.lu_selinv(M)
    assert morvane.factorization_count() == before
    assert_close_to_inverse(np.asarray(z), rows, cols, vals, n, rtol=1e-12)


# -- derivatives of the log-determinants -------------------------------------------

def slogdet_of(rows, cols, n, method):
    return lambda v: morvane.lu_slogdet(morvane.COO(rows, cols, v, n), method=method)


def logabsdet_of(rows, cols, n, method):
    return lambda v: morvane.lu_logabsdet(morvane.COO(rows, cols, v, n), method=method)


def factor_slogdet_of(rows, cols, n, method):
    return lambda v: morvane.lu_factor(morvane.COO(rows, cols, v, n), method=method).slogdet()


def factor_logabsdet_of(rows, cols, n, method):
    return lambda v: morvane.lu_factor(morvane.COO(rows, cols, v, n), method=method).logabsdet()


DETERMINANTS = [slogdet_of, logabsdet_of, factor_slogdet_of, factor_logabsdet_of]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("fn", DETERMINANTS, ids=lambda f: f.__name__)
def test_determinants_pass_check_grads(fn, complex_values, method):
    # Small enough for finite differences of the phase at check_grads' step.
    rows, cols, vals, n = zero_diagonal(16, seed=2)
    if complex_values:
        rows, cols, vals, n = complexified(rows, cols, vals, n)
    check_grads(fn(rows, cols, n, method), (vals,), order=1, modes=["fwd", "rev"])


@pytest.mark.parametrize("fn", [logabsdet_of, factor_logabsdet_of], ids=lambda f: f.__name__)
@pytest.mark.parametrize("name", ["random", "block triangular", "mesh"])
def test_gradient_is_the_transposed_inverse_at_each_entry(name, fn):
    # d log|det A| / d a_ij = (A^-1)_ji; the matrices carry duplicates (each
    # gets the derivative of their sum) and explicit zeros.
    rows, cols, vals, n = case(name, False)
    g = jax.jit(jax.grad(fn(rows, cols, n, "auto")))(vals)
    assert_close_to_inverse(np.asarray(g), rows, cols, vals, n, rtol=1e-11)
    if name == "random":
        assert g[0] == g[-2]  # the two halves of one entry


def test_complex_gradient_follows_jax_convention():
    # For a real function of complex values JAX's gradient is
    # df/dx - i df/dy, which for log|det A| is (A^-1)_ji itself.
    rows, cols, vals, n = case("random", True)
    g = jax.grad(logabsdet_of(rows, cols, n, "auto"))(vals)
    assert_close_to_inverse(np.asarray(g), rows, cols, vals, n, rtol=1e-11)


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_sign_tangent_is_zero_for_real_and_the_phase_turn_for_complex(complex_values):
    rows, cols, vals, n = case("random", complex_values)
    dv = np.random.default_rng(5).standard_normal(vals.size) * (1 + 1j if complex_values else 1)
    (sign, _), (dsign, dlog) = jax.jvp(slogdet_of(rows, cols, n, "auto"), (vals,), (dv,))
    eps = 1e-6
    s1, l1 = np.linalg.slogdet(dense(rows, cols, vals + eps * dv, n))
    s0, l0 = np.linalg.slogdet(dense(rows, cols, vals - eps * dv, n))
    np.testing.assert_allclose(dlog, (l1 - l0) / (2 * eps), rtol=1e-6)
    if complex_values:
        np.testing.assert_allclose(dsign, (s1 - s0) / (2 * eps), rtol=1e-6)
        assert abs(dsign) > 1e-3
    else:
        assert dsign == 0


@pytest.mark.parametrize("fn", [logabsdet_of, factor_logabsdet_of], ids=lambda f: f.__name__)
def test_gradients_over_value_sets_under_vmap(fn):
    rows, cols, vals, n = case("mesh", False)
    batch = vals * np.array([[1.0], [0.7], [1.3]])
    g = jax.jit(jax.vmap(jax.grad(fn(rows, cols, n, "auto"))))(batch)
    for k in range(3):
        assert_close_to_inverse(np.asarray(g[k]), rows, cols, batch[k], n, rtol=1e-11)


def test_value_and_gradient_cost_one_factorization():
    rows, cols, vals, n = random_matrix(37, seed=41)
    before = morvane.factorization_count()
    jax.value_and_grad(logabsdet_of(rows, cols, n, "klu"))(vals * 1.01)
    assert morvane.factorization_count() - before == 1
    # Through a factor: the held factorization gives the gradient.
    F = morvane.lu_factor(morvane.COO(rows, cols, vals * 1.02, n), method="umfpack")
    before = morvane.factorization_count()
    g = jax.grad(lambda f: f.logabsdet(), allow_int=True)(F)
    assert morvane.factorization_count() == before
    assert_close_to_inverse(np.asarray(g._values), rows, cols, vals * 1.02, n, rtol=1e-11)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("fn", [slogdet_of, logabsdet_of], ids=lambda f: f.__name__)
def test_singular_matrix_determinant_is_an_answer_its_gradient_nan(fn, method):
    """As jnp.linalg.slogdet: a singular matrix's log |det| is -inf (sign 0),
    and its derivative, which A^-1 would give, is NaN, never a silent zero;
    the selected inverse itself raises, or is NaN on request."""
    rows, cols, vals, n = random_matrix(12, seed=51)
    singular = np.where(rows == 3, 0.0, vals)
    f = fn(rows, cols, n, method)
    engine = "umfpack" if method == "umfpack" else "klu"
    message = re.escape(f"INTERNAL: morvane({engine}): matrix is singular")
    assert np.asarray(f(singular)).reshape(-1)[-1] == -np.inf
    value, grad = jax.value_and_grad(lambda v: jnp.asarray(f(v)).reshape(-1)[-1])(singular)
    assert value == -np.inf and np.all(np.isnan(grad))
    with pytest.raises(morvane.SolverError, match=message):
        jax.block_until_ready(morvane.lu_selinv(morvane.COO(rows, cols, singular, n),
                                                method=method))
    z = morvane.lu_selinv(morvane.COO(rows, cols, singular, n), method=method, on_failure="nan")
    assert np.all(np.isnan(z))


def test_solving_through_a_factor_stays_undifferentiable_in_the_values():
    rows, cols, vals, n = random_matrix(8, seed=61)
    f = lambda v: jnp.sum(morvane.lu_factor(morvane.COO(rows, cols, v, n)).solve(jnp.ones(n)))  # noqa: E731
    with pytest.raises(NotImplementedError, match="^morvane.lu_factor: a factor token carries "
                       "no derivative for LUFactor.solve"):
        jax.grad(f)(vals)
    # In b it is, and a factor carrying values still solves.
    F = morvane.lu_factor(morvane.COO(rows, cols, vals, n))
    check_grads(lambda b: F.solve(b), (np.linspace(0, 1, n),), order=1, modes=["rev"])


@pytest.mark.parametrize("fn", DETERMINANTS, ids=lambda f: f.__name__)
def test_second_derivatives_are_refused(fn):
    rows, cols, vals, n = random_matrix(8, seed=71)
    f = fn(rows, cols, n, "auto")
    scalar = lambda v: jnp.asarray(f(v))[-1] if isinstance(f(v), tuple) else f(v)  # noqa: E731
    with pytest.raises(NotImplementedError, match="second derivatives with respect to the matrix "
                       "values are not available"):
        jax.hessian(lambda v: jnp.real(scalar(v)))(vals)


# -- the calls themselves -----------------------------------------------------------

def S(shape, dtype):
    return jax.ShapeDtypeStruct(tuple(shape), np.dtype(dtype))


def raw_selinv(rows, cols, vals, n, method=0, z_dtype=None, sign_dtype=None, log_dtype=None):
    lead = vals.shape[:-1]
    kind = vals.dtype
    return call("lu_selinv", (S(vals.shape, z_dtype or kind), S(lead, sign_dtype or kind),
                              S(lead, log_dtype or np.float64)),
                rows, cols, vals, n=np.int64(n), method=np.int64(method), on_failure=np.int64(0))


def raw_factor(rows, cols, vals, n, method=0):
    return call("lu_factor", S((*vals.shape[:-1], 4), np.int32), rows, cols, vals,
                n=np.int64(n), method=np.int64(method), on_failure=np.int64(0))


def raw_token_selinv(token, nnz, dtype, log_dtype=np.float64):
    token = np.asarray(token, np.int32)
    lead = token.shape[:-1]
    return call("lu_token_selinv", (S((*lead, nnz), dtype), S(lead, dtype), S(lead, log_dtype)),
                token, nnz=np.int64(nnz))


@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_raw_call_gives_z_sign_and_logabsdet_per_value_set(complex_values, method):
    rows, cols, vals, n = case("block triangular", complex_values)
    batch = np.stack([vals, vals * (1.5 if not complex_values else 1.5j)])
    z, sign, logabsdet = raw_selinv(rows, cols, batch, n, method=method)
    for k in range(2):
        assert_close_to_inverse(z[k], rows, cols, batch[k], n, rtol=1e-11)
        ref_sign, ref_log = np.linalg.slogdet(dense(rows, cols, batch[k], n))
        np.testing.assert_allclose(sign[k], ref_sign, rtol=1e-12)
        np.testing.assert_allclose(logabsdet[k], ref_log, rtol=1e-12)


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_token_call_matches_the_matrix_call(complex_values):
    rows, cols, vals, n = case("zero diagonal", complex_values)
    batch = np.stack([vals, 2 * vals])
    tokens = raw_factor(rows, cols, batch, n, method=2)
    z, sign, logabsdet = raw_token_selinv(tokens, rows.size, vals.dtype)
    ref = raw_selinv(rows, cols, batch, n, method=2)
    np.testing.assert_array_equal(z, ref[0])
    np.testing.assert_array_equal(sign, ref[1])
    np.testing.assert_array_equal(logabsdet, ref[2])
    single = raw_token_selinv(tokens[1], rows.size, vals.dtype)
    np.testing.assert_array_equal(single[0], z[1])


def test_raw_call_refuses_results_of_the_wrong_kind_or_size_and_bad_methods():
    rows, cols, vals, n = case("random", False)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): method must be 0, 1 or 2"):
        raw_selinv(rows, cols, vals, n, method=3)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): result z must be float32 or float64"):
        raw_selinv(rows, cols, vals, n, z_dtype=np.complex128)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): result logabsdet must be float32 or float64"):
        raw_selinv(rows, cols, vals, n, log_dtype=np.complex128)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): result sign must be complex64 or complex128"):
        raw_selinv(rows, cols, vals.astype(np.complex128), n, z_dtype=np.complex128,
                   sign_dtype=np.float64)
    with raises_ffi("INVALID_ARGUMENT", f"morvane(lu): result z holds {rows.size - 1} "
                    f"elements but {rows.size} are written"):
        call("lu_selinv", (S((rows.size - 1,), np.float64), S((), np.float64), S((), np.float64)),
             rows, cols, vals, n=np.int64(n), method=np.int64(0), on_failure=np.int64(0))
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): on_failure must be 0 (raise) or 1 (nan)"):
        call("lu_selinv", (S((rows.size,), np.float64), S((), np.float64), S((), np.float64)),
             rows, cols, vals, n=np.int64(n), method=np.int64(0), on_failure=np.int64(2))


def test_token_call_checks_tokens_and_results():
    rows, cols, vals, n = case("random", True)
    token = raw_factor(rows, cols, vals, n)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): the factor token names a complex "
                    "factorization but result z or sign is real"):
        raw_token_selinv(token, rows.size, np.float64)
    with raises_ffi("INVALID_ARGUMENT", f"morvane(lu): z has {rows.size + 1} entries per factor "
                    f"but the factor token's matrix has {rows.size} entries"):
        raw_token_selinv(token, rows.size + 1, np.complex128)
    with raises_ffi("INVALID_ARGUMENT", "morvane(lu): factor token must be int32[4] or (batch, 4)"):
        call("lu_token_selinv", (S((rows.size,), np.complex128), S((), np.complex128),
                                 S((), np.float64)), np.zeros(3, np.int32), nnz=np.int64(rows.size))
    with raises_ffi("INVALID_ARGUMENT", "morvane(klu): invalid factor token (empty)"):
        raw_token_selinv(np.zeros(4, np.int32), rows.size, np.complex128)


def test_token_goes_stale_on_clear_cache_and_the_blocks_go_with_the_pattern():
    rows, cols, vals, n = random_matrix(20, seed=81)
    F = morvane.lu_factor(morvane.COO(rows, cols, vals, n))
    before = morvane.cache_size()
    g = jax.grad(lambda f: f.logabsdet(), allow_int=True)(F)
    assert morvane.cache_size() == before
    assert_close_to_inverse(np.asarray(g._values), rows, cols, vals, n, rtol=1e-12)
    token = np.asarray(F.token)
    morvane.clear_cache()
    with raises_ffi("INVALID_ARGUMENT", "morvane(klu): stale factor token (slot cleared)"):
        raw_token_selinv(token, rows.size, np.float64)
    # The pattern is analysed again and its inverse comes out the same.
    z = morvane.lu_selinv(morvane.COO(rows, cols, vals, n))
    assert_close_to_inverse(np.asarray(z), rows, cols, vals, n, rtol=1e-12)


def test_threads_on_shared_patterns_get_their_own_answers():
    # Calls on one pattern with value sets of other pivot orders rebuild the
    # pattern's plan under each other's feet unless they are serialized.
    n = 30
    rows, cols, vals, _ = zero_diagonal(n, seed=91)
    sets = [vals * s for s in (1.0, 2.0)]
    sets += [np.where(np.random.default_rng(k).random(vals.size) < 0.5, 5.0, 0.2) * vals
             for k in range(3)]
    mrows, mcols, mvals, mn = mesh(12)
    jobs = [(rows, cols, v, n, m) for v in sets for m in ("klu", "umfpack")]
    jobs += [(mrows, mcols, mvals * s, mn, "auto") for s in (1.0, 1.5)]
    refs = [transposed_inverse(r, c, v, k) for r, c, v, k, _ in jobs]
    run = jax.jit(lambda r, c, v, n, m: morvane.lu_selinv(morvane.COO(r, c, v, n), method=m),
                  static_argnums=(3, 4))
    failures = []

    def worker(seed):
        order = np.random.default_rng(seed).permutation(len(jobs) * 3) % len(jobs)
        for j in order:
            r, c, v, k, m = jobs[j]
            z = np.asarray(run(r, c, v, k, m))
            if not np.allclose(z, refs[j], rtol=0, atol=1e-10 * np.abs(refs[j]).max()):
                failures.append((seed, j))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
