"""Graphs, precisions and dense references for the GMRF tests."""

import numpy as np
from scipy.spatial import Delaunay


def delaunay_edges(n, seed=0):
    """Edges (i < j) of the Delaunay triangulation of n random points."""
    pts = np.random.default_rng(seed).uniform(size=(n, 2))
    simplices = Delaunay(pts).simplices
    pairs = np.concatenate([simplices[:, [0, 1]], simplices[:, [1, 2]], simplices[:, [0, 2]]])
    pairs = np.unique(np.sort(pairs, axis=1), axis=0)
    return pairs[:, 0].astype(np.int32), pairs[:, 1].astype(np.int32)


def grid_edges(a, b, offset=0):
    idx = np.arange(a * b).reshape(a, b) + offset
    i = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    j = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    return i, j


def map_graph(n=25, seed=0):
    """A connected planar map: (rows, cols, n) of its adjacency."""
    i, j = delaunay_edges(n, seed)
    return (i, j, n)


def multi_component_graph():
    """Several components: a 3 x 4 grid, a path of 5, a pair, an island
    (node 19) and a triangle, with the nodes of the grid and the path
    interleaved so that components are not contiguous ranges."""
    gi, gj = grid_edges(3, 4)
    pi = np.arange(12, 16)
    i = np.concatenate([gi, pi, [17, 20, 21, 20]])
    j = np.concatenate([gj, pi + 1, [18, 21, 22, 22]])
    perm = np.random.default_rng(3).permutation(23)
    return (perm[i].astype(np.int32), perm[j].astype(np.int32), 23)


def laplacian(graph, weights=None):
    i, j, n = graph
    w = np.ones(len(i)) if weights is None else weights
    W = np.zeros((n, n))
    W[i, j] = w
    W[j, i] = w
    return np.diag(W.sum(1)) - W, W


def dense(Q):
    """The symmetric matrix of a COO read with the upper rule."""
    r, c, v = np.asarray(Q.rows), np.asarray(Q.cols), np.asarray(Q.values)
    M = np.zeros((Q.n, Q.n))
    np.add.at(M, (r, c), np.where(r <= c, v, 0.0))
    return M + np.triu(M, 1).T


def conditioned_covariance(Q, C):
    S = np.linalg.inv(Q)
    V = S @ C.T
    return S - V @ np.linalg.solve(C @ V, V.T)


def subspace_log_density(x, mean, S_c, C, e):
    """Log density on {Cx = e} against its Lebesgue measure: coordinates in
    an orthonormal basis N of C's null space."""
    from scipy.linalg import null_space
    from scipy.stats import multivariate_normal

    N = null_space(C)
    return multivariate_normal(N.T @ mean, N.T @ S_c @ N).logpdf(x @ N)
