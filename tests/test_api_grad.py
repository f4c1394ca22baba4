"""Derivatives through the public API: finite differences with check_grads,
gradients in the values against a dense jax.numpy reference built from the
same triplets, and a clear NotImplementedError wherever no exact derivative
is offered."""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import morvane
from api_support import dense_general, dense_symmetric, general_triplets, mirrored, spd_triplets

N = 9
RNG = np.random.default_rng(7)
B1 = RNG.standard_normal(N)
B2 = RNG.standard_normal((N, 2))
W2 = RNG.standard_normal((N, 2))
SPD = spd_triplets(N, seed=7)[:3]
GEN = general_triplets(N, seed=7)[:3]


_MIRRORED = mirrored(SPD[0], SPD[1])


def spd(v):
    return morvane.COO(SPD[0], SPD[1], _MIRRORED(v), N)


def gen(v):
    return morvane.COO(GEN[0], GEN[1], v, N)


@pytest.mark.parametrize("mode", range(9))
def test_solve_in_b_all_modes(mode):
    check_grads(lambda b: morvane.solve(spd(SPD[2]), b, mode=mode), (B2,), order=2)


@pytest.mark.parametrize("b", [B1, B2], ids=["vector", "matrix"])
def test_solve_in_values_and_b(b):
    check_grads(lambda v, b: morvane.solve(spd(v), b), (SPD[2], b), order=2)


@pytest.mark.parametrize("trans", [False, True])
@pytest.mark.parametrize("b", [B1, B2], ids=["vector", "matrix"])
def test_lu_solve_in_values_and_b(trans, b):
    check_grads(lambda v, b: morvane.lu_solve(gen(v), b, trans=trans), (GEN[2], b), order=2)


def test_logdet_in_values_first_order():
    check_grads(lambda v: morvane.logdet(spd(v)), (SPD[2],), order=1)


def test_factor_logdet_in_values_first_order():
    check_grads(lambda v: morvane.factor(spd(v)).logdet(), (SPD[2],), order=1)


@pytest.mark.parametrize("mode", [0, 3, 7])
def test_factor_solve_in_b(mode):
    F = morvane.factor(spd(SPD[2]))
    check_grads(lambda b: F.solve(b, mode=mode), (B2,), order=2)


@pytest.mark.parametrize("trans", [False, True])
def test_lu_factor_solve_in_b(trans):
    F = morvane.lu_factor(gen(GEN[2]))
    check_grads(lambda b: F.solve(b, trans=trans), (B2,), order=2)


# name -> (loss through morvane, the same loss on the dense reference, values)
DENSE_CASES = {
    "solve": (lambda v: jnp.sum(W2 * morvane.solve(spd(v), B2)),
              lambda v: jnp.sum(W2 * jnp.linalg.solve(dense_symmetric(SPD[0], SPD[1], v, N), B2)),
              SPD[2]),
    "logdet": (lambda v: morvane.logdet(spd(v)),
               lambda v: jnp.linalg.slogdet(dense_symmetric(SPD[0], SPD[1], v, N))[1],
               SPD[2]),
    # A held factor's log-determinant, differentiated through the matrix it
    # carries.
    "factor.logdet": (lambda v: morvane.factor(spd(v)).logdet(),
                      lambda v: jnp.linalg.slogdet(dense_symmetric(SPD[0], SPD[1], v, N))[1],
                      SPD[2]),
    "lu_solve": (lambda v: jnp.sum(W2 * morvane.lu_solve(gen(v), B2)),
                 lambda v: jnp.sum(W2 * jnp.linalg.solve(dense_general(GEN[0], GEN[1], v, N), B2)),
                 GEN[2]),
    "lu_solve trans": (lambda v: jnp.sum(W2 * morvane.lu_solve(gen(v), B2, trans=True)),
                       lambda v: jnp.sum(W2 * jnp.linalg.solve(dense_general(GEN[0], GEN[1], v, N).T, B2)),
                       GEN[2]),
    "lu_logabsdet": (lambda v: morvane.lu_logabsdet(gen(v)),
                     lambda v: jnp.linalg.slogdet(dense_general(GEN[0], GEN[1], v, N))[1],
                     GEN[2]),
    "lu_factor logabsdet": (lambda v: morvane.lu_factor(gen(v), method="umfpack").logabsdet(),
                            lambda v: jnp.linalg.slogdet(dense_general(GEN[0], GEN[1], v, N))[1],
                            GEN[2]),
}


@pytest.mark.parametrize("case", DENSE_CASES)
def test_value_gradient_matches_dense_reference(case):
    # The triplets hold a duplicate and (for Cholesky) entries below the
    # diagonal, so this checks how each entry enters the matrix: zero
    # gradient below the diagonal, the full derivative for each duplicate.
    f, ref, v = DENSE_CASES[case]
    g = jax.jit(jax.grad(f))(v)
    np.testing.assert_allclose(g, jax.grad(ref)(v), rtol=1e-8, atol=1e-12)
    t = RNG.standard_normal(v.shape)
    np.testing.assert_allclose(jax.jvp(f, (v,), (t,))[1], jax.jvp(ref, (v,), (t,))[1], rtol=1e-8)
    if SPD[2] is v:
        below = SPD[0] > SPD[1]
        assert below.any() and np.all(np.asarray(g)[below] == 0.0)


def test_hessian_of_solve_in_values_matches_dense_reference():
    f, ref, v = DENSE_CASES["solve"]
    np.testing.assert_allclose(jax.hessian(f)(v), jax.hessian(ref)(v), rtol=1e-7, atol=1e-12)


# Second derivatives of log det in the values, every composition of the two
# modes, against the dense reference: forward over reverse runs the
# selected inverse's forward-mode rule, reverse over anything its transpose.
SECOND_ORDER = {
    "hessian (forward over reverse)": jax.hessian,
    "reverse over reverse": lambda f: jax.jacrev(jax.grad(f)),
    "reverse over forward": lambda f: jax.jacrev(jax.jacfwd(f)),
    "forward over forward": lambda f: jax.jacfwd(jax.jacfwd(f)),
}


@pytest.mark.parametrize("held", [False, True], ids=["logdet", "factor.logdet"])
@pytest.mark.parametrize("compose", SECOND_ORDER)
def test_logdet_second_derivatives_match_dense_reference(compose, held):
    _, ref, v = DENSE_CASES["logdet"]
    f = (lambda v: morvane.factor(spd(v)).logdet()) if held else (lambda v: morvane.logdet(spd(v)))
    H = jax.jit(SECOND_ORDER[compose](f))(v)
    # The triplets hold a duplicate and junk below the diagonal: rows and
    # columns of the junk are zero, duplicates share their entry's.
    np.testing.assert_allclose(H, jax.hessian(ref)(v), rtol=1e-9, atol=1e-14)


def test_logdet_second_order_finite_differences():
    check_grads(lambda v: morvane.logdet(spd(v)), (SPD[2],), order=2, modes=["fwd", "rev"])


def test_hessian_in_hyperparameters_takes_one_factorization():
    # A matrix whose values depend on three hyperparameters: the Hessian's
    # three forward directions all reuse the one factorization of the
    # gradient's values (the selected inverse is computed once for them).
    r, c, v = SPD
    parts = np.stack([np.where(r == c, v, 0.0), np.where(r < c, v, 0.0), np.where(r > c, v, 0.0)])
    f = jax.jit(jax.hessian(lambda t: morvane.logdet(spd(jnp.exp(t) @ parts))))
    theta = jnp.array([0.1, -0.2, 0.3])
    jax.block_until_ready(f(theta))
    before = morvane.factorization_count()
    H = jax.block_until_ready(f(theta + 1e-3))
    assert morvane.factorization_count() - before == 1
    ref = jax.hessian(lambda t: jnp.linalg.slogdet(dense_symmetric(r, c, jnp.exp(t) @ parts, N))[1])
    np.testing.assert_allclose(H, ref(theta + 1e-3), rtol=1e-9, atol=1e-13)


def _sum(out):
    return sum(jnp.sum(x) for x in jax.tree_util.tree_leaves(out))


C = 0.1 * RNG.standard_normal((N, 2))

# (call with the differentiated argument x, its value, message)
UNSUPPORTED = [
    *[(lambda v, m=m: morvane.solve(spd(v), B1, mode=m), SPD[2],
       f"morvane.solve: derivatives of solve system {m} with respect to the matrix values "
       "are not available") for m in range(1, 9)],
    (lambda v: jax.grad(lambda w: morvane.logdet(spd(w)))(v), SPD[2] + 0.25j * (SPD[0] < SPD[1]),
     "morvane.logdet: second derivatives with respect to the matrix values are not available"),
    (lambda v: jax.hessian(lambda w: morvane.logdet(spd(w)))(v), SPD[2],
     "morvane.logdet: third derivatives with respect to the matrix values are not available"),
    (lambda v: morvane.selinv(spd(v)), SPD[2], "morvane.selinv: the selected inverse is not differentiable"),
    (lambda v: jax.grad(lambda w: morvane.lu_logabsdet(gen(w)))(v), GEN[2],
     "morvane.lu_logabsdet: second derivatives with respect to the matrix values are not available"),
    (lambda v: jax.grad(lambda w: morvane.lu_slogdet(gen(w))[1])(v), GEN[2],
     "morvane.lu_slogdet: second derivatives with respect to the matrix values are not available"),
    (lambda v: jax.grad(lambda w: morvane.lu_factor(gen(w)).logabsdet())(v), GEN[2],
     "LUFactor.slogdet: second derivatives with respect to the matrix values are not available"),
    (lambda v: morvane.lu_selinv(gen(v)), GEN[2],
     "morvane.lu_selinv: the selected inverse is not differentiable"),
    (lambda v: morvane.factor(spd(v)).solve(B1), SPD[2], "morvane.factor: a factor token carries no derivative"),
    (lambda v: morvane.factor(spd(v)).diag_inv(), SPD[2],
     "CholeskyFactor.diag_inv: the diagonal of the inverse is not differentiable"),
    (lambda v: morvane.factor(spd(v)).selinv(), SPD[2],
     "CholeskyFactor.selinv: the selected inverse is not differentiable"),
    (lambda v: morvane.lu_factor(gen(v)).solve(B1), GEN[2],
     "morvane.lu_factor: a factor token carries no derivative"),
    (lambda v: morvane.solve_chain(spd(v), [B1], [[0]]), SPD[2],
     "morvane.solve_chain: solve chains are not differentiable"),
    (lambda b: morvane.solve_chain(spd(SPD[2]), [b], [[0]], want_logdet=True), B1,
     "morvane.solve_chain: solve chains are not differentiable"),
    (lambda v: morvane.updown_solve(spd(v), C, B1), SPD[2],
     "morvane.updown_solve: the update/downdate solve is not differentiable"),
    (lambda c: morvane.updown_solve(spd(SPD[2]), c, B1), C,
     "morvane.updown_solve: the update/downdate solve is not differentiable"),
    (lambda b: morvane.updown_solve(spd(SPD[2]), C, b), B1,
     "morvane.updown_solve: the update/downdate solve is not differentiable"),
]


@pytest.mark.parametrize("transform", ["grad", "jvp"])
@pytest.mark.parametrize("fn, x, message", UNSUPPORTED,
                         ids=[f"{i}-{m.split(':')[0]}" for i, (_, _, m) in enumerate(UNSUPPORTED)])
def test_unsupported_derivative_raises_at_trace_time(fn, x, message, transform):
    if transform == "grad":
        run = jax.jit(jax.grad(lambda x: _sum(fn(x))))
    else:
        run = jax.jit(lambda x: jax.jvp(fn, (x,), (jnp.ones_like(x),)))
    with pytest.raises(NotImplementedError, match="^" + re.escape(message)):
        run.lower(x)


def test_undifferentiated_operands_do_not_raise():
    # The guards fire only for operands that carry a tangent: the same
    # functions differentiate fine in their other arguments.
    jax.grad(lambda b: jnp.sum(morvane.solve(spd(SPD[2]), b, mode=4)))(B1)
    jax.grad(lambda b: jnp.sum(morvane.factor(spd(SPD[2])).solve(b)))(B1)
    jax.grad(lambda v: jnp.sum(morvane.solve(spd(v), B1)) + morvane.lu_logabsdet(gen(GEN[2])))(SPD[2])
