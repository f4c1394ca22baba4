"""Precisions of the common areal (graph) models, built from a graph's
adjacency: the intrinsic CAR (ICAR) with its sum-to-zero constraints and
the BYM2 scaling factor, the proper CAR and the Leroux model.

Every precision has the same pattern for a given graph (the n diagonal
entries, then one entry per edge above the diagonal), so morvane analyses
it once and a change of hyperparameters only refactorizes. The
hyperparameters may be traced (differentiable) and batched: the values
then have shape batch + (nnz,), which `morvane.numpyro.GMRF` takes as a
batch of precisions.

The adjacency is given, concretely (it fixes the pattern), as a SciPy
sparse matrix, a dense square NumPy array, a `morvane.COO` or
(rows, cols, values, n) tuple (values are the edge weights), or a
(rows, cols, n) triple (unit weights). Each edge may appear once in
either direction or in both (then with equal weights); weights must be
positive and there are no self-loops.
"""

import numpy as np

from ._inputs import COO


class Graph:
    """Undirected weighted edges i < j, their weights w and the dimension n."""

    def __init__(self, i, j, w, n):
        self.i, self.j, self.w, self.n = i, j, w, n
        self.degree = (np.bincount(i, w, minlength=n) + np.bincount(j, w, minlength=n))

    def pattern(self):
        """rows, cols of the precision: the diagonal, then the edges."""
        d = np.arange(self.n, dtype=np.int32)
        return (np.concatenate([d, self.i]).astype(np.int32),
                np.concatenate([d, self.j]).astype(np.int32))


def as_graph(adjacency, where: str) -> Graph:
    rows, cols, w, n = _triplets(adjacency, where)
    if rows.size and (rows.min() < 0 or cols.min() < 0 or max(rows.max(), cols.max()) >= n):
        raise ValueError(f"{where}: an adjacency index lies outside 0..{n - 1}")
    if np.any(rows == cols):
        k = int(np.flatnonzero(rows == cols)[0])
        raise ValueError(f"{where}: the adjacency has a self-loop at node {int(rows[k])}")
    if not np.all(np.isfinite(w)) or np.any(w <= 0):
        raise ValueError(f"{where}: adjacency weights must be positive and finite")
    lo, hi = np.minimum(rows, cols), np.maximum(rows, cols)
    up = rows < cols
    key = lo.astype(np.int64) * n + hi
    keys, inverse = np.unique(key, return_inverse=True)
    w_up = np.bincount(inverse, np.where(up, w, 0.0), minlength=keys.size)
    w_down = np.bincount(inverse, np.where(up, 0.0, w), minlength=keys.size)
    both = (w_up > 0) & (w_down > 0)
    if not np.allclose(w_up[both], w_down[both], rtol=1e-12, atol=0.0):
        k = int(np.flatnonzero(both & ~np.isclose(w_up, w_down, rtol=1e-12, atol=0.0))[0])
        raise ValueError(
            f"{where}: the adjacency is not symmetric: edge ({int(keys[k] // n)}, "
            f"{int(keys[k] % n)}) has weight {w_up[k]} one way and {w_down[k]} the other")
    weight = np.where(w_up > 0, w_up, w_down)
    return Graph((keys // n).astype(np.int32), (keys % n).astype(np.int32), weight, int(n))


def _triplets(adjacency, where):
    try:
        import scipy.sparse as sp
    except ImportError:  # pragma: no cover
        sp = None
    if sp is not None and sp.issparse(adjacency):
        if adjacency.shape[0] != adjacency.shape[1]:
            raise ValueError(f"{where}: the adjacency must be square, got shape {adjacency.shape}")
        a = sp.coo_matrix(adjacency)
        keep = a.data != 0
        return a.row[keep], a.col[keep], np.asarray(a.data, float)[keep], a.shape[0]
    if isinstance(adjacency, np.ndarray):
        if adjacency.ndim != 2 or adjacency.shape[0] != adjacency.shape[1]:
            raise ValueError(f"{where}: a dense adjacency must be a square 2-D array, got "
                             f"shape {adjacency.shape}")
        r, c = np.nonzero(adjacency)
        return r, c, np.asarray(adjacency[r, c], float), adjacency.shape[0]
    if isinstance(adjacency, COO):
        adjacency = (adjacency.rows, adjacency.cols, adjacency.values, adjacency.n)
    if isinstance(adjacency, tuple) and len(adjacency) in (3, 4):
        rows, cols = np.asarray(adjacency[0]), np.asarray(adjacency[1])
        n = adjacency[-1]
        w = np.ones(rows.shape, float) if len(adjacency) == 3 else np.asarray(adjacency[2], float)
        if rows.ndim != 1 or rows.shape != cols.shape or w.shape != rows.shape:
            raise ValueError(f"{where}: the adjacency's rows, cols (and weights) must be "
                             "one-dimensional and of one length")
        if not np.issubdtype(rows.dtype, np.integer) or not np.issubdtype(cols.dtype, np.integer):
            raise TypeError(f"{where}: the adjacency's rows and cols must be integer indices")
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
            raise TypeError(f"{where}: the adjacency's dimension n must be a non-negative int")
        keep = w != 0
        return rows[keep], cols[keep], w[keep], int(n)
    raise TypeError(
        f"{where}: the adjacency must be a SciPy sparse matrix, a square NumPy array, a "
        f"morvane.COO, a (rows, cols, values, n) or a (rows, cols, n) tuple; got "
        f"{type(adjacency).__name__}")


def connected_components(adjacency):
    """(count, labels): the graph's connected components, labels (n,) int."""
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components as components

    gr = as_graph(adjacency, "connected_components")
    a = sp.coo_matrix((np.ones(gr.i.size), (gr.i, gr.j)), shape=(gr.n, gr.n))
    count, labels = components(a, directed=False)
    return int(count), labels.astype(np.int64)


def sum_to_zero_constraint(adjacency):
    """(C, e): one row per connected component, C[c] its indicator and
    e = 0, the constraints that make an intrinsic CAR field identifiable
    (x sums to zero on each component)."""
    count, labels = connected_components(adjacency)
    C = np.zeros((count, labels.size))
    C[labels, np.arange(labels.size)] = 1.0
    return C, np.zeros(count)


def _array_module(*xs):
    """NumPy for concrete hyperparameters (nothing for JAX to compile on a
    first call), jax.numpy once any is a JAX array or traced."""
    import jax
    import jax.numpy as jnp
    return jnp if any(isinstance(x, jax.Array) for x in xs) else np


def _values(diag, off):
    """diag and off (with leading batch axes each) as one value array."""
    xp = _array_module(diag, off)
    diag, off = xp.asarray(diag), xp.asarray(off)
    batch = np.broadcast_shapes(diag.shape[:-1], off.shape[:-1])
    return xp.concatenate([xp.broadcast_to(diag, (*batch, diag.shape[-1])),
                           xp.broadcast_to(off, (*batch, off.shape[-1]))], axis=-1)


def _param(x):
    return _array_module(x).asarray(x, dtype=None if hasattr(x, "dtype") else float)[..., None]


def icar_precision(adjacency, *, scale=None, jitter=1e-6):
    """The intrinsic CAR precision D - W (D the weighted degrees) made
    positive definite by a diagonal jitter: jitter times the mean degree is
    added to every diagonal entry. Use it with the sum-to-zero constraint of
    each connected component (`sum_to_zero_constraint`); under those
    constraints the jittered field differs from the intrinsic one by a
    relative jitter * mean degree / lambda in the direction of each
    eigenvalue lambda of D - W, and its log density by a constant.

    `scale` (a scalar, or per node from `bym2_scaling_factor`) multiplies
    the precision, symmetrically per node: entries (i, j) by
    sqrt(scale_i scale_j). Returns a `morvane.COO` (NumPy values)."""
    gr = as_graph(adjacency, "icar_precision")
    rows, cols = gr.pattern()
    s = np.ones(gr.n) if scale is None else np.broadcast_to(np.asarray(scale, float), (gr.n,))
    if np.any(~np.isfinite(s)) or np.any(s <= 0):
        raise ValueError("icar_precision: scale must be positive and finite")
    eps = jitter * (gr.degree.mean() if gr.n else 0.0)
    diag = gr.degree * s + eps
    off = -gr.w * np.sqrt(s[gr.i] * s[gr.j])
    return COO(rows, cols, np.concatenate([diag, off]), gr.n)


def proper_car_precision(adjacency, tau, alpha):
    """tau (D - alpha W), numpyro's CAR precision (conditional precision
    tau, correlation alpha; positive definite for tau > 0 and alpha between
    1 / (the smallest eigenvalue of D^-1/2 W D^-1/2) and 1). tau and alpha
    may be traced and batched: values of shape batch + (nnz,)."""
    gr = as_graph(adjacency, "proper_car_precision")
    if np.any(gr.degree == 0):
        raise ValueError(
            "proper_car_precision: node {} has no neighbours, so D - alpha W has a zero "
            "diagonal entry there".format(int(np.flatnonzero(gr.degree == 0)[0])))
    rows, cols = gr.pattern()
    tau, alpha = _param(tau), _param(alpha)
    return COO(rows, cols, _values(tau * gr.degree, -tau * alpha * gr.w), gr.n)


def leroux_precision(adjacency, tau, lam):
    """tau ((1 - lam) I + lam (D - W)), the Leroux model: independent for
    lam = 0, intrinsic CAR for lam = 1, positive definite for tau > 0 and
    0 <= lam < 1. tau and lam may be traced and batched."""
    gr = as_graph(adjacency, "leroux_precision")
    rows, cols = gr.pattern()
    tau, lam = _param(tau), _param(lam)
    return COO(rows, cols, _values(tau * ((1.0 - lam) + lam * gr.degree), -tau * lam * gr.w), gr.n)


def bym2_scaling_factor(adjacency):
    """The BYM2 scaling of the ICAR, per node (n,): on each connected
    component the geometric mean of the component's marginal variances
    under its sum-to-zero constraint (the diagonal of the pseudo-inverse
    of D - W there); scaling the ICAR's precision by it gives those
    variances a geometric mean of 1. Nodes without neighbours (components
    of one node, whose constrained variance is 0) get 1.

    Exact, without a jitter: one node r per component is grounded (its row
    and column replaced by the identity), so the matrix is positive
    definite; with G its inverse (zero at r), the pseudo-inverse on the
    component is Pi G Pi, Pi = I - 1 1'/m, whose diagonal needs diag(G)
    (the selected inverse) and G 1 (one solve)."""
    from . import cholesky

    gr = as_graph(adjacency, "bym2_scaling_factor")
    count, labels = connected_components((gr.i, gr.j, gr.n))
    n = gr.n
    # The last node of each component is grounded.
    grounded = np.zeros(n, bool)
    last = np.full(count, -1)
    last[labels] = np.arange(n)
    grounded[last] = True
    keep = ~(grounded[gr.i] | grounded[gr.j])
    d = np.arange(n, dtype=np.int32)
    rows = np.concatenate([d, gr.i[keep]]).astype(np.int32)
    cols = np.concatenate([d, gr.j[keep]]).astype(np.int32)
    vals = np.concatenate([np.where(grounded, 1.0, gr.degree), -gr.w[keep]])
    A = COO(rows, cols, vals, n)
    g_diag = np.where(grounded, 0.0, np.asarray(cholesky.selinv(A, diag_only=True)))
    g_one = np.where(grounded, 0.0, np.asarray(cholesky.solve(A, np.where(grounded, 0.0, 1.0))))
    size = np.bincount(labels, minlength=count).astype(float)
    total = np.bincount(labels, g_one, minlength=count)
    m = size[labels]
    var = g_diag - 2.0 * g_one / m + total[labels] / m**2
    log_mean = np.bincount(labels, np.log(np.where(m > 1, var, 1.0)), minlength=count) / size
    return np.where(m > 1, np.exp(log_mean[labels]), 1.0)
