"""The support of a constrained field, {x : Cx = e}, and the bijection
numpyro's samplers run on: an isometry from R^(n-k) onto it.

With the Householder factorization C' = H [R; 0] (H = H_1 ... H_k, each
H_j = I - tau_j v_j v_j', held as I - V T V'), the last n - k columns of H are an orthonormal
basis of C's null space and x0 = H [R^-T e; 0] solves Cx = e, so
y -> H [R^-T e; y] maps R^(n-k) onto the subspace without distorting
volumes (its log-Jacobian is 0 against the subspace's own measure, the one
the constrained log density is written in). Applying H costs O(nk): no
n x n basis is ever formed.
"""

import jax
import jax.numpy as jnp
import numpy as np
from numpyro.distributions import constraints
from numpyro.distributions.transforms import Transform, biject_to


def _householder(A, xp):
    """The QR factorization of A (n x k, k <= n) as H = I - V T V' with
    H' A = [R; 0]: V (n, k) the reflectors (V[j, j] = 1, zeros above), T
    (k, k) upper triangular (LAPACK's larft), and R. NumPy for a concrete A
    (nothing to compile), jax.numpy (unrolled over the k columns) for a
    traced one."""
    n, k = A.shape
    V = xp.zeros((n, k), A.dtype)
    taus = []
    rows = xp.arange(n)
    for j in range(k):
        x = xp.where(rows >= j, A[:, j], 0.0)
        alpha = x[j]
        norm = xp.linalg.norm(x)
        beta = -xp.where(alpha >= 0, 1.0, -1.0) * norm
        # A zero column (a dependent row of C, refused where C is concrete)
        # leaves H_j the identity.
        safe = norm > 0
        v = xp.where(rows == j, 1.0, x / xp.where(safe, alpha - beta, 1.0))
        tau = xp.where(safe, (beta - alpha) / xp.where(safe, beta, 1.0), 0.0)
        A = A - tau * xp.outer(v, v @ A)
        V = V.at[:, j].set(v) if xp is jnp else _set_column(V, j, v)
        taus.append(tau)
    T = xp.zeros((k, k), A.dtype)
    for j in range(k):
        col = -taus[j] * (T[:j, :j] @ (V[:, :j].T @ V[:, j]))
        col = xp.concatenate([col, xp.reshape(taus[j], (1,)), xp.zeros(k - j - 1, A.dtype)])
        T = T.at[:, j].set(col) if xp is jnp else _set_column(T, j, col)
    return V, T, xp.triu(A[:k, :])


def _set_column(M, j, v):
    M = M.copy()
    M[:, j] = v
    return M


def _apply(V, T, u, transpose):
    """H u (or H' u) for u of shape (..., n), H = I - V T V'."""
    w = u @ V
    w = w @ (T if transpose else T.T)
    return u - w @ V.T


class _AffineSubspace(constraints.Constraint):
    """{x in R^n : Cx = e} for C of shape (k, n) and full row rank."""

    event_dim = 1

    def __init__(self, C, e):
        self.C = C
        self.e = e
        super().__init__()

    def __call__(self, x):
        xp = np if isinstance(x, (np.ndarray, np.generic)) else jnp
        C = xp.asarray(self.C)
        r = xp.abs(xp.einsum("kn,...n->...k", C, x) - xp.asarray(self.e))
        scale = xp.einsum("kn,...n->...k", xp.abs(C), xp.abs(x)) + xp.abs(xp.asarray(self.e)) + 1.0
        tol = 1e3 * xp.finfo(xp.result_type(x, float)).eps * scale
        return xp.all(r <= tol, axis=-1)

    def feasible_like(self, prototype):
        x0 = NullSpaceTransform(self.C, self.e)(jnp.zeros(prototype.shape[-1] - self.C.shape[0]))
        return jnp.broadcast_to(x0, jnp.shape(prototype)).astype(jnp.result_type(prototype))

    def tree_flatten(self):
        return (self.C, self.e), (("C", "e"), dict())

    def eq(self, other, static=False):
        if not isinstance(other, _AffineSubspace):
            return False
        if static:
            return self.C is other.C and self.e is other.e
        return jnp.array_equal(self.C, other.C) & jnp.array_equal(self.e, other.e)

    def __repr__(self):
        return f"AffineSubspace(k={self.C.shape[0]}, n={self.C.shape[1]})"


def affine_subspace(C, e):
    """The constraint {x : Cx = e} (C of shape (k, n), full row rank), the
    support of a `GMRF` with `constraint=(C, e)`; numpyro's samplers move on
    it through an isometry from R^(n-k)."""
    return _AffineSubspace(C, e)


class NullSpaceTransform(Transform):
    """y in R^(n-k) -> x0 + N y on {x : Cx = e}, N an orthonormal basis of
    C's null space held as k Householder reflectors."""

    def __init__(self, C, e):
        self.C = C
        self.e = e
        if isinstance(C, jax.core.Tracer) or isinstance(e, jax.core.Tracer):
            dtype = jnp.result_type(C.dtype, float)
            self.V, self.T, R = _householder(jnp.asarray(C, dtype).T, jnp)
            self.head = jax.scipy.linalg.solve_triangular(R.T, jnp.asarray(e, dtype), lower=True)
        else:
            import scipy.linalg
            self.V, self.T, R = _householder(np.asarray(C, float).T, np)
            self.head = scipy.linalg.solve_triangular(R.T, np.asarray(e, float), lower=True)

    @property
    def domain(self):
        return constraints.real_vector

    @property
    def codomain(self):
        return _AffineSubspace(self.C, self.e)

    def __call__(self, y):
        head = jnp.broadcast_to(self.head, (*y.shape[:-1], self.head.shape[0])).astype(y.dtype)
        return _apply(self.V, self.T, jnp.concatenate([head, y], axis=-1), transpose=False)

    def _inverse(self, x):
        return _apply(self.V, self.T, x, transpose=True)[..., self.head.shape[0]:]

    def log_abs_det_jacobian(self, y, x, intermediates=None):
        return jnp.zeros(jnp.broadcast_shapes(jnp.shape(y)[:-1], jnp.shape(x)[:-1]))

    def forward_shape(self, shape):
        return (*shape[:-1], shape[-1] + self.head.shape[0])

    def inverse_shape(self, shape):
        return (*shape[:-1], shape[-1] - self.head.shape[0])

    def tree_flatten(self):
        return (self.C, self.e, self.V, self.T, self.head), (
            ("C", "e", "V", "T", "head"), dict())

    def eq(self, other, static=False):
        return isinstance(other, NullSpaceTransform) and self.codomain.eq(other.codomain, static)


@biject_to.register(_AffineSubspace)
def _transform_to_affine_subspace(constraint):
    return NullSpaceTransform(constraint.C, constraint.e)
