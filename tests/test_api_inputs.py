"""Matrix and right-hand-side inputs of the public functions: every accepted
form gives the same answer, and every wrong input is refused in Python
with a message naming the function and the argument."""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import morvane
from api_support import general_triplets, spd_triplets

N = 9
B = np.linspace(1.0, 2.0, N)
C = np.linspace(-0.1, 0.1, 2 * N).reshape(N, 2)

# name -> (kind of matrix, call on a matrix A); each returns arrays only.
FUNCTIONS = {
    "solve": ("spd", lambda A: morvane.solve(A, B)),
    "logdet": ("spd", lambda A: morvane.logdet(A)),
    "selinv": ("spd", lambda A: morvane.selinv(A)),
    "factor": ("spd", lambda A: morvane.factor(A).solve(B)),
    "solve_chain": ("spd", lambda A: morvane.solve_chain(A, [B], [[0]], want_logdet=True)),
    "updown_solve": ("spd", lambda A: morvane.updown_solve(A, C, B)),
    "lu_solve": ("general", lambda A: morvane.lu_solve(A, B)),
    "lu_logabsdet": ("general", lambda A: morvane.lu_logabsdet(A)),
    "lu_factor": ("general", lambda A: morvane.lu_factor(A).solve(B)),
}


def triplets(kind):
    r, c, v, _ = (spd_triplets if kind == "spd" else general_triplets)(N)
    return r, c, v


def forms(kind):
    """The same matrix in every accepted form."""
    r, c, v = triplets(kind)
    idx = np.stack([r, c], axis=1)
    return {
        "tuple": (r, c, v, N),
        "COO": morvane.COO(jnp.asarray(r), jnp.asarray(c), jnp.asarray(v), N),
        "int64 indices": (r.astype(np.int64), c.astype(np.int64), v, N),
        "numpy int n": (r, c, v, np.int64(N)),
        "lists": (r.tolist(), c.tolist(), v.tolist(), N),
        "BCOO": jsparse.BCOO((jnp.asarray(v), jnp.asarray(idx)), shape=(N, N)),
        "BCOO int64": jsparse.BCOO((jnp.asarray(v), jnp.asarray(idx, jnp.int64)), shape=(N, N)),
        "scipy coo_array": sp.coo_array((v, (r, c)), shape=(N, N)),
        "scipy coo_matrix": sp.coo_matrix((v, (r, c)), shape=(N, N)),
    }


def assert_same(x, y):
    for a, b in zip(jax.tree_util.tree_leaves(x), jax.tree_util.tree_leaves(y)):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_form_gives_the_same_result(name):
    kind, fn = FUNCTIONS[name]
    fs = forms(kind)
    expected = fn(fs.pop("tuple"))
    for form, A in fs.items():
        assert_same(fn(A), expected)


@pytest.mark.parametrize("form", ["COO", "BCOO"])
def test_matrix_forms_are_jit_arguments(form):
    # n is static for these forms (pytree metadata or the shape); a plain
    # tuple argument would trace n (see test_traced_dimension_is_refused).
    A = forms("spd")[form]
    x = jax.jit(morvane.solve)(A, B)
    np.testing.assert_array_equal(x, morvane.solve(A, B))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_scipy_compressed_formats(fmt):
    # Compressed formats reorder the entries (and may merge duplicates), so
    # the answer agrees to rounding rather than bit for bit.
    r, c, v = triplets("general")
    A = sp.coo_array((v, (r, c)), shape=(N, N)).asformat(fmt)
    np.testing.assert_allclose(morvane.lu_solve(A, B), morvane.lu_solve((r, c, v, N), B),
                               rtol=1e-13)


def _msg(name, text):
    return "^" + re.escape(f"morvane.{name}: ") + text


def _bad_matrices(kind):
    r, c, v = triplets(kind)
    idx = jnp.asarray(np.stack([r, c], axis=1))
    return [
        ((r, c, v.astype(np.int64), N), TypeError, "values has dtype int64; morvane takes float32, "
         "float64, complex64 or complex128 values"),
        ((r, c, v.astype(np.float16), N), TypeError, "values has dtype float16"),
        ((r.astype(np.float64), c, v, N), TypeError, "rows must hold integer indices, got float64"),
        ((r, c.astype(bool), v, N), TypeError, "cols must hold integer indices, got bool"),
        ((r[:, None], c, v, N), ValueError, r"rows must be one-dimensional, got shape \(\d+, 1\)"),
        ((r, c, v[:-1], N), ValueError, "rows, cols and values must have the same length"),
        ((r, c, v, -1), ValueError, "the dimension n must be non-negative, got -1"),
        ((r, c, v, 9.0), TypeError, "the dimension n must be an int, got float"),
        ((r, c, v, True), TypeError, "the dimension n must be an int, got bool"),
        ((r, c, v), TypeError, "A must be a jax.experimental.sparse.BCOO"),
        (np.eye(N), TypeError, "A must be a jax.experimental.sparse.BCOO.*got ndarray"),
        (jsparse.BCOO((jnp.asarray(v), idx), shape=(N, N + 1)), ValueError,
         r"the matrix must be square, got shape \(9, 10\)"),
        (jsparse.BCOO((jnp.asarray(v)[:, None], idx), shape=(N, N, 1)), ValueError,
         "a BCOO matrix must be 2-D with no batch or dense dimensions"),
        (jsparse.BCOO((jnp.stack([jnp.asarray(v)] * 2), jnp.stack([idx] * 2)), shape=(2, N, N)),
         ValueError, "a BCOO matrix must be 2-D with no batch or dense dimensions"),
        (sp.csr_array(np.ones((N, N + 1))), ValueError,
         r"the matrix must be square, got shape \(9, 10\)"),
    ]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_bad_matrix_is_refused_with_named_message(name):
    kind, fn = FUNCTIONS[name]
    for A, exc, text in _bad_matrices(kind):
        with pytest.raises(exc, match=_msg(name, text)):
            fn(A)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_traced_dimension_is_refused(name):
    kind, fn = FUNCTIONS[name]
    r, c, v = triplets(kind)
    with pytest.raises(TypeError, match=_msg(name, "the dimension n must be a static Python int")):
        jax.jit(lambda n: fn((r, c, v, n)))(N)


def _factor_solve(A, b, mode):
    return morvane.factor(A).solve(b, mode=mode)


# name -> solve-like call (A, b, mode) for right-hand-side and mode checks.
SOLVES = {
    "morvane.solve": lambda A, b, mode: morvane.solve(A, b, mode=mode),
    "CholeskyFactor.solve": _factor_solve,
    "morvane.updown_solve": lambda A, b, mode: morvane.updown_solve(A, C, b, mode=mode),
    "morvane.solve_chain": lambda A, b, mode: morvane.solve_chain(A, [B, b], [[0], [mode]]),
}


@pytest.mark.parametrize("where", SOLVES)
@pytest.mark.parametrize("b, exc, text", [
    (np.arange(N), TypeError, "b has dtype int64; morvane takes float32, float64, complex64 or "
     "complex128 values"),
    (B.astype(jnp.bfloat16), TypeError, "b has dtype bfloat16"),
    (np.ones(N + 1), ValueError, r"b must have shape \(9,\) or \(9, k\) to match the matrix, got \(10,\)"),
    (np.ones((N, 2, 2)), ValueError, r"b must have shape \(9,\) or \(9, k\).*got \(9, 2, 2\)"),
    (np.float64(1.0), ValueError, r"b must have shape .*got \(\)"),
])
def test_bad_rhs_is_refused_with_named_message(where, b, exc, text):
    if where == "morvane.solve_chain":
        text = text.replace("b must", r"rhs\[1\] must").replace("b has", r"rhs\[1\] has")
    r, c, v, _ = spd_triplets(N)
    with pytest.raises(exc, match="^" + re.escape(where) + ": " + text):
        SOLVES[where]((r, c, v, N), b, 0)


@pytest.mark.parametrize("where", SOLVES)
@pytest.mark.parametrize("mode", [-1, 9, 1.0, True, "0", None])
def test_mode_out_of_range_is_refused(where, mode):
    r, c, v, _ = spd_triplets(N)
    with pytest.raises(ValueError, match="^" + re.escape(f"{where}: mode must be an int from 0 to 8, got {mode!r}")):
        SOLVES[where]((r, c, v, N), B, mode)


@pytest.mark.parametrize("where, call", [
    ("morvane.lu_solve", lambda A, b: morvane.lu_solve(A, b)),
    ("LUFactor.solve", lambda A, b: morvane.lu_factor(A).solve(b)),
])
@pytest.mark.parametrize("b, exc, text", [
    (np.arange(N), TypeError, "b has dtype int64"),
    (B.astype(np.float16), TypeError, "b has dtype float16; morvane takes float32, float64, "
     "complex64 or complex128 values"),
    (np.ones((N + 1, 2)), ValueError, r"b must have shape \(9,\) or \(9, k\) to match the matrix, got \(10, 2\)"),
])
def test_bad_lu_rhs_is_refused_with_named_message(where, call, b, exc, text):
    r, c, v, _ = general_triplets(N)
    with pytest.raises(exc, match="^" + re.escape(where) + ": " + text):
        call((r, c, v, N), b)


def test_wrong_number_of_chains_is_refused():
    A = spd_triplets(N)[:3] + (N,)
    with pytest.raises(ValueError, match=r"^morvane\.solve_chain: got 2 right-hand sides but 1 chains"):
        morvane.solve_chain(A, [B, B], [[0]])
    with pytest.raises(ValueError, match=r"^morvane\.solve_chain: got 1 right-hand sides but 2 chains"):
        morvane.solve_chain(A, [B], [[0], [1]])


@pytest.mark.parametrize("Cbad, exc, text", [
    (C[:, 0], ValueError, r"C must have shape \(9, k\), got \(9,\)"),
    (C[:-1], ValueError, r"C must have shape \(9,\) or \(9, k\) to match the matrix, got \(8, 2\)"),
    (C.astype(np.int32), TypeError, "C has dtype int32"),
    (C.astype(np.complex128), TypeError, "C are complex128, but CHOLMOD's update/downdate works on "
     "real matrices only"),
])
def test_bad_update_matrix_is_refused(Cbad, exc, text):
    A = spd_triplets(N)[:3] + (N,)
    with pytest.raises(exc, match=r"^morvane\.updown_solve: " + text):
        morvane.updown_solve(A, Cbad, B)


@pytest.mark.parametrize("where, name, call", [
    ("morvane.lu_solve", "trans", lambda t: morvane.lu_solve(triplets("general") + (N,), B, trans=t)),
    ("LUFactor.solve", "trans", lambda t: morvane.lu_factor(triplets("general") + (N,)).solve(B, trans=t)),
    ("morvane.updown_solve", "downdate", lambda t: morvane.updown_solve(triplets("spd") + (N,), C, B, downdate=t)),
    ("morvane.solve_chain", "want_logdet",
     lambda t: morvane.solve_chain(triplets("spd") + (N,), [B], [[0]], want_logdet=t)),
])
def test_traced_flag_is_refused(where, name, call):
    with pytest.raises(TypeError, match="^" + re.escape(f"{where}: {name} must be a static Python bool")):
        jax.jit(call)(True)
