"""The LDL^T functions of the public API (MUMPS) against dense NumPy:
solutions, determinants and inertia of symmetric indefinite matrices,
eagerly, under jit and vmap, their derivatives, bad input and caching."""

import re
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import morvane
from api_support import mirrored
from support import call, raises_ffi
from ldl_support import dense_of, from_dense, inertia_of, kkt, saddle
from vmap_support import check_vmap

DENSE = {
    # Quasi-definite: inertia (H's size, constraint count, 0).
    "grid QP": lambda: kkt("grid QP"),
    "MPC step": lambda: kkt("MPC step"),
    # A zero diagonal block: pivots must come off the diagonal.
    "grid QP, zero block": lambda: kkt("grid QP, zero block"),
    "Stokes MAC": lambda: kkt("Stokes MAC"),
    "saddle point": lambda: saddle(),
    "swap [[0, 1], [1, 0]]": lambda: np.array([[0.0, 1.0], [1.0, 0.0]]),
    "positive definite": lambda: (lambda G: G @ G.T + 8 * np.eye(8))(
        np.random.default_rng(3).standard_normal((8, 8))),
    "negative definite": lambda: -np.diag(np.arange(1.0, 6.0)) - 0.5 * np.eye(5, k=1) - 0.5 * np.eye(5, k=-1),
}


@pytest.fixture(params=list(DENSE))
def case(request):
    A = DENSE[request.param]()
    return request.param, A, from_dense(A, lower_mirrors=A.shape[0] > 2)


@pytest.mark.parametrize("jit", [False, True])
def test_solve_slogdet_inertia_match_dense(case, jit):
    _, A, (r, c, v, n) = case
    wrap = jax.jit if jit else (lambda f: f)
    M = morvane.COO(r, c, v, n)
    rng = np.random.default_rng(0)
    b, B = rng.standard_normal(n), rng.standard_normal((n, 3))
    np.testing.assert_allclose(wrap(morvane.ldl_solve)(M, b), np.linalg.solve(A, b),
                               rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(wrap(morvane.ldl_solve)(M, B), np.linalg.solve(A, B),
                               rtol=1e-8, atol=1e-10)
    sign, logabs = wrap(morvane.ldl_slogdet)(M)
    want_sign, want_logabs = np.linalg.slogdet(A)
    assert float(sign) == want_sign
    np.testing.assert_allclose(float(logabs), want_logabs, rtol=1e-10, atol=1e-10)
    assert tuple(int(x) for x in wrap(morvane.inertia)(M)) == inertia_of(A)


def test_factor_object_matches_the_functions(case):
    _, A, (r, c, v, n) = case
    F = morvane.ldl_factor((r, c, v, n))
    assert isinstance(F, morvane.LDLFactor) and F.n == n and "n=" in repr(F)
    b = np.linspace(-1.0, 2.0, n)
    np.testing.assert_array_equal(F.solve(b), morvane.ldl_solve((r, c, v, n), b))
    np.testing.assert_allclose(jax.jit(lambda F, b: F.solve(b))(F, b), np.linalg.solve(A, b),
                               rtol=1e-8, atol=1e-10)
    assert [float(x) for x in F.slogdet()] == [float(x) for x in morvane.ldl_slogdet((r, c, v, n))]
    assert tuple(int(x) for x in jax.jit(lambda F: F.inertia())(F)) == inertia_of(A)


def test_known_inertia_of_kkt_families():
    # Quasi-definite KKT matrices: the variables' block positive definite,
    # the constraints' negative definite (after elimination).
    for name, variables in [("grid QP", 36), ("MPC step", 64)]:
        A = kkt(name)
        assert tuple(int(x) for x in morvane.inertia(from_dense(A))) == \
            (variables, A.shape[0] - variables, 0)


@pytest.mark.parametrize("jit", [False, True])
def test_complex_symmetric(jit):
    A = saddle(complex_=True)
    n = A.shape[0]
    r, c, v, _ = from_dense(A)
    b = np.arange(n) - 2j
    wrap = jax.jit if jit else (lambda f: f)
    solve = wrap(lambda M, b: morvane.ldl_solve(M, b, complex_symmetric=True))
    np.testing.assert_allclose(solve(morvane.COO(r, c, v, n), b), np.linalg.solve(A, b),
                               rtol=1e-8, atol=1e-10)
    sign, logabs = morvane.ldl_slogdet((r, c, v, n), complex_symmetric=True)
    want_sign, want_logabs = np.linalg.slogdet(A)
    np.testing.assert_allclose(complex(sign), want_sign, rtol=1e-10)
    np.testing.assert_allclose(float(logabs), want_logabs, rtol=1e-10)
    F = morvane.ldl_factor((r, c, v, n), complex_symmetric=True)
    np.testing.assert_allclose(F.solve(b), np.linalg.solve(A, b), rtol=1e-8, atol=1e-10)
    # A real matrix with a complex b: real and imaginary parts through one
    # real factorization.
    R = saddle()
    x = morvane.ldl_solve(from_dense(R), b[: R.shape[0]])
    np.testing.assert_allclose(x, np.linalg.solve(R, b[: R.shape[0]]), rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("call", [
    lambda M: morvane.ldl_solve(M, np.ones(M[3])),
    lambda M: morvane.ldl_slogdet(M),
    lambda M: morvane.ldl_factor(M),
])
def test_complex_values_without_complex_symmetric_are_refused(call):
    # MUMPS has no Hermitian mode: complex values read as Hermitian would be
    # factored as complex symmetric, silently wrong.
    M = from_dense(saddle(complex_=True))
    with pytest.raises(TypeError, match="no Hermitian mode.*complex_symmetric=True"):
        call(M)


def test_inertia_of_complex_values_is_refused():
    M = from_dense(saddle(complex_=True))
    with pytest.raises(TypeError, match="morvane.inertia: inertia is defined for real"):
        morvane.inertia(M)
    F = morvane.ldl_factor(M, complex_symmetric=True)
    with pytest.raises(TypeError, match="LDLFactor.inertia: inertia is defined for real"):
        F.inertia()
    # The native call refuses a complex factor's token too, one held as the
    # record of a failed factorization included.
    r, c, v, n = M
    bad = np.where((r == 0) & (c == 0), np.nan, v)
    for values in (v, bad):
        token = call("ldl_factor", jax.ShapeDtypeStruct((4,), np.int32), r, c, values,
                     n=np.int64(n), on_failure=np.int64(1))
        with raises_ffi("INVALID_ARGUMENT", "morvane(ldl): a complex symmetric matrix has no inertia"):
            call("ldl_token_inertia", jax.ShapeDtypeStruct((3,), np.int32), token)


def test_lower_triangle_alone_is_refused():
    A = saddle()
    I, J = np.nonzero(np.tril(A))
    for call in (lambda M: morvane.ldl_solve(M, np.ones(A.shape[0])), morvane.inertia,
                 morvane.ldl_slogdet, morvane.ldl_factor):
        with pytest.raises(ValueError, match="every off-diagonal entry lies below the diagonal"):
            call((I.astype(np.int32), J.astype(np.int32), A[I, J], A.shape[0]))


def test_full_symmetric_matrix_and_duplicates_read_by_the_upper_triangle():
    A = saddle()
    I, J = np.nonzero(A)
    # Both triangles given, the upper one split into duplicates.
    up = I <= J
    rows = np.concatenate([I, I[up]]).astype(np.int32)
    cols = np.concatenate([J, J[up]]).astype(np.int32)
    vals = np.concatenate([np.where(up, A[I, J] / 2, A[I, J]), A[I, J][up] / 2])
    b = np.ones(A.shape[0])
    np.testing.assert_allclose(morvane.ldl_solve((rows, cols, vals, A.shape[0]), b),
                               np.linalg.solve(A, b), rtol=1e-9, atol=1e-12)


def _raises_solver_error(message, fn):
    with pytest.raises(morvane.SolverError, match="^" + re.escape(message) + r"(\n|$)"):
        jax.block_until_ready(fn())


@pytest.mark.parametrize("call", ["solve", "slogdet", "inertia", "factor"])
def test_values_that_are_not_finite_are_refused(call):
    r, c, v, n = from_dense(saddle())
    v = v.copy()
    v[np.flatnonzero(r < c)[2]] = np.nan
    run = {"solve": lambda: morvane.ldl_solve((r, c, v, n), np.ones(n)),
           "slogdet": lambda: morvane.ldl_slogdet((r, c, v, n)),
           "inertia": lambda: morvane.inertia((r, c, v, n)),
           "factor": lambda: morvane.ldl_factor((r, c, v, n)).token}[call]
    _raises_solver_error("INVALID_ARGUMENT: morvane(mumps): matrix values are not finite", run)


def _exactly_singular(kind):
    """Singular in floating point, with a known null space dimension."""
    if kind == "zero row and column":
        A = saddle()
        A[3, :] = A[:, 3] = 0.0
        return A, 1
    # A saddle point whose last constraint repeats the first: B loses rank.
    A = saddle(n=10, m=4)
    A[13, :10] = A[10, :10]
    A[:10, 13] = A[:10, 10]
    return A, 1


@pytest.mark.parametrize("kind", ["zero row and column", "repeated constraint"])
def test_singular_matrix(kind):
    A, nullity = _exactly_singular(kind)
    M = from_dense(A)
    n = A.shape[0]
    message = "INTERNAL: morvane(mumps): matrix is singular"
    _raises_solver_error(message, lambda: morvane.ldl_solve(M, np.ones(n)))
    _raises_solver_error(message, lambda: morvane.ldl_slogdet(M))
    # MUMPS's null-pivot detection counts the zero eigenvalues of matrices
    # singular in floating point (docs/caching.md on how far that goes).
    counts = tuple(int(x) for x in morvane.inertia(M))
    assert counts == inertia_of(A) and counts[2] == nullity
    F = morvane.ldl_factor(M)
    assert tuple(int(x) for x in F.inertia()) == counts
    _raises_solver_error(message, lambda: F.solve(np.ones(n)))


def test_vmap_over_values_and_right_hand_sides():
    A = kkt("grid QP, zero block")
    r, c, v, n = from_dense(A)
    scales = np.array([1.0, 1.5, 0.5])
    off = r != c
    V = np.stack([np.where(off, s * v, v) for s in scales])
    B = np.random.default_rng(1).standard_normal((3, n))
    X = jax.vmap(lambda vals, b: morvane.ldl_solve((r, c, vals, n), b))(V, B)
    signs, logs = jax.vmap(lambda vals: morvane.ldl_slogdet((r, c, vals, n)))(V)
    pos, neg, zero = jax.vmap(lambda vals: morvane.inertia((r, c, vals, n)))(V)
    tokens = jax.vmap(lambda vals: morvane.ldl_factor((r, c, vals, n)))(V)
    X2 = jax.vmap(lambda F, b: F.solve(b))(tokens, B)
    for k in range(3):
        Ak = dense_of(r, c, V[k], n)
        np.testing.assert_allclose(X[k], np.linalg.solve(Ak, B[k]), rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(X2[k], X[k], rtol=1e-12, atol=1e-14)
        s, la = np.linalg.slogdet(Ak)
        assert float(signs[k]) == s
        np.testing.assert_allclose(float(logs[k]), la, rtol=1e-10)
        assert (int(pos[k]), int(neg[k]), int(zero[k])) == inertia_of(Ak)


@pytest.mark.parametrize("op, target", [
    (lambda M, b: morvane.ldl_solve(M, b), "ldl_solve"),
    (lambda M, b: morvane.ldl_slogdet(M), "ldl_slogdet"),
    (lambda M, b: morvane.inertia(M), "ldl_inertia"),
    (lambda M, b: morvane.ldl_factor(M).solve(b), "ldl_token_solve"),
    (lambda M, b: morvane.ldl_factor(M).slogdet(), "ldl_token_slogdet"),
    (lambda M, b: morvane.ldl_factor(M).inertia(), "ldl_token_inertia"),
], ids=["ldl_solve", "ldl_slogdet", "inertia", "factor.solve", "factor.slogdet",
        "factor.inertia"])
def test_vmap_runs_one_batched_call(op, target):
    check_vmap("sym", op, target)


def test_float32_values_and_x64_off_dtypes():
    A = saddle()
    r, c, v, n = from_dense(A)
    x = morvane.ldl_solve((r, c, v.astype(np.float32), n), np.ones(n, np.float32))
    assert x.dtype == jnp.float32
    np.testing.assert_allclose(x, np.linalg.solve(A.astype(np.float32).astype(np.float64),
                                                  np.ones(n)), rtol=1e-4)
    sign, logabs = morvane.ldl_slogdet((r, c, v.astype(np.complex64), n), complex_symmetric=True)
    assert sign.dtype == jnp.complex64 and logabs.dtype == jnp.float32


def _dense_solve(r, c, vals, n, b):
    """The same solve in jax.numpy, for derivatives."""
    upper = r <= c
    M = jnp.zeros((n, n), vals.dtype).at[r, c].add(jnp.where(upper, vals, 0.0))
    M = M + jnp.triu(M, 1).T
    return jnp.linalg.solve(M, b)


def test_gradients_in_values_and_b():
    A = kkt("grid QP, zero block")
    r, c, v, n = from_dense(A, lower_mirrors=True)
    # Entries below the diagonal follow their mirrors, so that every
    # perturbation keeps the matrix symmetric, as the engine requires.
    sym = mirrored(r, c)
    b = jnp.asarray(np.random.default_rng(2).standard_normal(n))
    w = jnp.asarray(np.random.default_rng(3).standard_normal(n))
    loss = lambda f: lambda vals, b: jnp.dot(w, f(sym(vals), b)) ** 2  # noqa: E731
    ours = loss(lambda vals, b: morvane.ldl_solve((r, c, vals, n), b))
    dense = loss(lambda vals, b: _dense_solve(r, c, vals, n, b))
    g_ours = jax.grad(ours, argnums=(0, 1))(jnp.asarray(v), b)
    g_dense = jax.grad(dense, argnums=(0, 1))(jnp.asarray(v), b)
    for a, d in zip(g_ours, g_dense):
        np.testing.assert_allclose(a, d, rtol=1e-7, atol=1e-9)
    # Forward mode and under jit agree too.
    t = jnp.asarray(np.random.default_rng(4).standard_normal(v.size))
    _, jvp_ours = jax.jit(lambda vals: jax.jvp(lambda x: ours(x, b), (vals,), (t,)))(jnp.asarray(v))
    _, jvp_dense = jax.jvp(lambda x: dense(x, b), (jnp.asarray(v),), (t,))
    np.testing.assert_allclose(jvp_ours, jvp_dense, rtol=1e-7)
    # Through a factor only b's derivative flows.
    F = morvane.ldl_factor((r, c, v, n))
    g_b = jax.grad(lambda b: jnp.dot(w, F.solve(b)) ** 2)(b)
    np.testing.assert_allclose(g_b, g_dense[1], rtol=1e-7, atol=1e-9)


def test_slogdet_and_factor_refuse_derivatives_in_values():
    r, c, v, n = from_dense(saddle())
    with pytest.raises(NotImplementedError, match="ldl_slogdet: derivatives with respect"):
        jax.grad(lambda vals: morvane.ldl_slogdet((r, c, vals, n))[1])(jnp.asarray(v))
    with pytest.raises(NotImplementedError, match="ldl_factor: a factor token carries no"):
        jax.grad(lambda vals: morvane.ldl_factor((r, c, vals, n)).solve(jnp.ones(n)).sum())(
            jnp.asarray(v))


def test_caching_counts_and_clear():
    A = saddle(n=9, m=4, seed=7)
    r, c, v, n = from_dense(A)
    b = np.ones(n)
    patterns, count = morvane.cache_size(), morvane.factorization_count()
    morvane.ldl_solve((r, c, v, n), b)
    assert morvane.cache_size() == patterns + 1
    assert morvane.factorization_count() == count + 1
    # The same values: one factorization serves solve, slogdet and inertia.
    morvane.ldl_solve((r, c, v, n), b)
    morvane.ldl_slogdet((r, c, v, n))
    morvane.inertia((r, c, v, n))
    assert morvane.factorization_count() == count + 1
    # New values on the pattern factor again, without a new pattern.
    morvane.ldl_solve((r, c, 2 * v, n), b)
    assert morvane.factorization_count() == count + 2
    assert morvane.cache_size() == patterns + 1
    F = morvane.ldl_factor((r, c, 3 * v, n))
    np.testing.assert_allclose(F.solve(b), np.linalg.solve(3 * A, b), rtol=1e-9)
    morvane.clear_cache()
    assert morvane.cache_size() == 0
    _raises_solver_error("INVALID_ARGUMENT: morvane(mumps): stale factor token (cleared)",
                         lambda: F.solve(b))


def test_held_factors_survive_new_values_on_their_pattern():
    # More value sets than the pattern's cache keeps: each held factor
    # keeps its own instance, never refactored in place.
    A = saddle(n=10, m=3, seed=5)
    r, c, v, n = from_dense(A)
    b = np.linspace(1.0, 2.0, n)
    factors = [morvane.ldl_factor((r, c, (1 + k) * v, n)) for k in range(4)]
    for k in range(5):
        morvane.ldl_solve((r, c, (7 + k) * v, n), b)
    for k, F in enumerate(factors):
        np.testing.assert_allclose(F.solve(b), np.linalg.solve((1 + k) * A, b), rtol=1e-9)


def test_tokens_of_other_engines_are_refused():
    A = saddle()
    r, c, v, n = from_dense(A)
    I, J = np.nonzero(A)
    L = morvane.lu_factor((I.astype(np.int32), J.astype(np.int32), A[I, J], n))
    F = morvane.ldl_factor((r, c, v, n))
    mixed = morvane.LDLFactor(L.token, n, F.dtype)
    _raises_solver_error("INVALID_ARGUMENT: morvane(mumps): invalid factor token (not an LDL factor)",
                         lambda: mixed.solve(np.ones(n)))
    # An LDL token names no LU factor either.
    _raises_solver_error("INVALID_ARGUMENT: morvane(klu): stale factor token (slot cleared)",
                         lambda: morvane.LUFactor(F.token, n, F.dtype).solve(np.ones(n)))


def test_empty_matrix():
    e = np.zeros(0, np.int32)
    M = (e, e, np.zeros(0), 0)
    assert morvane.ldl_solve(M, np.zeros(0)).shape == (0,)
    assert [float(x) for x in morvane.ldl_slogdet(M)] == [1.0, 0.0]
    assert [int(x) for x in morvane.inertia(M)] == [0, 0, 0]
    assert [int(x) for x in morvane.ldl_factor(M).inertia()] == [0, 0, 0]


def test_threads_mixing_mumps_with_the_other_engines():
    # MUMPS runs one call at a time under its own lock while CHOLMOD and
    # KLU/UMFPACK calls proceed beside it: every result must equal the one
    # computed alone.
    K = kkt("grid QP, zero block")
    kr, kc, kv, kn = from_dense(K)
    fr, fc = (x.astype(np.int32) for x in np.nonzero(K))
    fv = K[fr, fc]
    S = (lambda G: G @ G.T + 10 * np.eye(10))(np.random.default_rng(9).standard_normal((10, 10)))
    sr, sc, sv, sn = from_dense(S)
    jobs = {
        "ldl": jax.jit(lambda s, b: morvane.ldl_solve((kr, kc, s * kv, kn), b)),
        "lu": jax.jit(lambda s, b: morvane.lu_solve((fr, fc, s * fv, kn), b)),
        "chol": jax.jit(lambda s, b: morvane.solve((sr, sc, s * sv, sn), b[:sn])),
        "inertia": jax.jit(lambda s, b: jnp.stack(morvane.inertia((kr, kc, s * kv, kn))) * 1.0),
    }
    b = np.linspace(-1.0, 1.0, kn)
    scales = [1.0, 1.25, 1.5, 2.0]
    want = {(name, s): np.asarray(f(s, b)) for name, f in jobs.items() for s in scales}
    failures = []

    def worker(seed):
        rng = np.random.default_rng(seed)
        for _ in range(25):
            name = list(jobs)[rng.integers(0, len(jobs))]
            s = scales[rng.integers(0, len(scales))]
            got = np.asarray(jobs[name](s, b))
            if not np.array_equal(got, want[(name, s)]):
                failures.append((name, s))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
