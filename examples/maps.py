"""Synthetic planar maps and meshes for the GMRF examples and benchmarks.

A map is the Voronoi diagram of random points in the unit square: region i
is the cell of point i, two regions are neighbours when their cells share an
edge, which is when their points share an edge of the Delaunay
triangulation. A mesh is a triangulation of the unit square with the
finite-element matrices of piecewise linear functions on it.
"""

import numpy as np
from scipy.spatial import Delaunay, cKDTree


class PlanarMap:
    """n regions: points (n, 2), adjacency edges i < j, and the Delaunay
    triangulation they come from."""

    def __init__(self, n, seed=0):
        rng = np.random.default_rng(seed)
        self.points = rng.uniform(size=(n, 2))
        self.triangulation = Delaunay(self.points)
        t = self.triangulation.simplices
        pairs = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [0, 2]]])
        pairs = np.unique(np.sort(pairs, axis=1), axis=0)
        self.i, self.j = pairs[:, 0].astype(np.int32), pairs[:, 1].astype(np.int32)
        self.n = n

    @property
    def adjacency(self):
        """(rows, cols, n), as morvane.numpyro's builders take it."""
        return (self.i, self.j, self.n)

    def dense_adjacency(self):
        A = np.zeros((self.n, self.n))
        A[self.i, self.j] = A[self.j, self.i] = 1.0
        return A

    def scipy_adjacency(self):
        import scipy.sparse as sp
        A = sp.coo_matrix((np.ones(self.i.size), (self.i, self.j)), shape=(self.n, self.n))
        return (A + A.T).tocsr()

    def raster(self, pixels=400):
        """For each pixel of a pixels x pixels image of the unit square, the
        region it lies in: the Voronoi cells, clipped to the square."""
        g = (np.arange(pixels) + 0.5) / pixels
        X, Y = np.meshgrid(g, g)
        _, region = cKDTree(self.points).query(np.stack([X.ravel(), Y.ravel()], 1))
        return region.reshape(pixels, pixels)


def smooth_field(points, seed=0, scale=0.15, terms=30):
    """A smooth random function on the square (a sum of random waves with
    wavelengths near `scale`), standardized."""
    rng = np.random.default_rng(seed)
    k = rng.standard_normal((terms, 2)) / scale
    phase = rng.uniform(0, 2 * np.pi, terms)
    f = np.cos(points @ k.T + phase).sum(1)
    return (f - f.mean()) / f.std()


class Mesh:
    """A triangulation of the unit square: a jittered m x m grid of vertices
    split into right triangles (n = m^2 vertices), with the P1 finite-element
    matrices: the lumped mass matrix (its diagonal `mass`) and the stiffness
    matrix G as upper-triangle COO."""

    def __init__(self, m, seed=0, jitter=0.25):
        rng = np.random.default_rng(seed)
        h = 1.0 / (m - 1)
        g = np.arange(m) * h
        X, Y = np.meshgrid(g, g, indexing="ij")
        pts = np.stack([X.ravel(), Y.ravel()], 1)
        inner = ((pts > 0) & (pts < 1)).all(1)
        pts[inner] += jitter * h * rng.uniform(-1, 1, (inner.sum(), 2))
        idx = np.arange(m * m).reshape(m, m)
        a, b = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel()
        c, d = idx[:-1, 1:].ravel(), idx[1:, 1:].ravel()
        self.triangles = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
        self.points, self.n, self.m = pts, m * m, m
        self._assemble()

    def _assemble(self):
        p, t = self.points, self.triangles
        e1 = p[t[:, 1]] - p[t[:, 0]]
        e2 = p[t[:, 2]] - p[t[:, 0]]
        area = 0.5 * np.abs(e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0])
        # Gradients of the three hat functions on each triangle.
        edges = [p[t[:, 2]] - p[t[:, 1]], p[t[:, 0]] - p[t[:, 2]], p[t[:, 1]] - p[t[:, 0]]]
        grads = [np.stack([-e[:, 1], e[:, 0]], 1) / (2 * area[:, None]) for e in edges]
        rows, cols, vals = [], [], []
        for a in range(3):
            for b in range(3):
                rows.append(t[:, a])
                cols.append(t[:, b])
                vals.append(area * np.sum(grads[a] * grads[b], 1))
        rows, cols, vals = map(np.concatenate, (rows, cols, vals))
        upper = rows <= cols
        key = rows[upper].astype(np.int64) * self.n + cols[upper]
        keys, inv = np.unique(key, return_inverse=True)
        self.G_rows = (keys // self.n).astype(np.int32)
        self.G_cols = (keys % self.n).astype(np.int32)
        self.G_vals = np.bincount(inv, vals[upper])
        self.mass = np.bincount(t.ravel(), np.repeat(area / 3.0, 3), minlength=self.n)

    def spde_parts(self):
        """The pattern of Q = tau^2 (kappa^4 C + 2 kappa^2 G + G C^-1 G), the
        alpha = 2 SPDE precision with lumped C, and its three parts on that
        pattern (upper triangle): (rows, cols, c_part, g_part, gcg_part)."""
        import scipy.sparse as sp
        n = self.n
        G = sp.coo_matrix((self.G_vals, (self.G_rows, self.G_cols)), shape=(n, n))
        G = (G + sp.triu(G, 1).T).tocsr()
        GCG = (G @ sp.diags(1.0 / self.mass) @ G).tocsr()
        pattern = sp.triu(GCG + sp.diags(np.ones(n)), format="coo")
        rows, cols = pattern.row.astype(np.int32), pattern.col.astype(np.int32)
        c_part = np.where(rows == cols, self.mass[rows], 0.0)
        g_part = np.asarray(G[rows, cols]).ravel()
        gcg_part = np.asarray(GCG[rows, cols]).ravel()
        return rows, cols, c_part, g_part, gcg_part
