"""Sparsity patterns of Jacobians for the colouring and Jacobian benchmarks:
2-D stencils, two-species reaction-diffusion, banded and random."""

import numpy as np


def stencil_2d(m, points=5):
    """The 5- or 9-point stencil on an m x m grid (periodic)."""
    idx = np.arange(m * m).reshape(m, m)
    offsets = [(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)]
    if points == 9:
        offsets += [(1, 1), (1, -1), (-1, 1), (-1, -1)]
    rows, cols = [], []
    for di, dj in offsets:
        rows.append(idx.ravel())
        cols.append(np.roll(np.roll(idx, di, 0), dj, 1).ravel())
    return np.concatenate(rows), np.concatenate(cols), m * m


def reaction_diffusion(m):
    """Two species on an m x m periodic grid, unknowns interleaved per cell
    (u0, v0, u1, v1, ...): each species diffuses by the 5-point stencil and
    reacts with the other species of its cell."""
    r, c, n = stencil_2d(m)
    rows = [2 * r, 2 * r + 1]
    cols = [2 * c, 2 * c + 1]
    cell = np.arange(n)
    rows += [2 * cell, 2 * cell + 1]
    cols += [2 * cell + 1, 2 * cell]
    return np.concatenate(rows), np.concatenate(cols), 2 * n


def banded(n, lower, upper):
    rows, cols = [], []
    for k in range(-lower, upper + 1):
        i = np.arange(max(0, -k), min(n, n - k))
        rows.append(i)
        cols.append(i + k)
    return np.concatenate(rows), np.concatenate(cols), n


def random_pattern(n, per_row, seed=0):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), per_row)
    cols = rng.integers(0, n, n * per_row)
    rows = np.concatenate([rows, np.arange(n)])
    cols = np.concatenate([cols, np.arange(n)])
    return rows, cols, n


def families(m=100):
    """name -> (rows, cols, n), about m^2 unknowns each."""
    n = m * m
    return {
        "5-point stencil": stencil_2d_bounded(m, 5),
        "5-point periodic": stencil_2d(m, 5),
        "9-point stencil": stencil_2d_bounded(m, 9),
        "reaction-diffusion": reaction_diffusion(int(m / np.sqrt(2))),
        "banded (3, 5)": banded(n, 3, 5),
        "random 4/row": random_pattern(n, 4),
        "random 10/row": random_pattern(n, 10),
    }


def stencil_2d_bounded(m, points=5):
    """The stencil on an m x m grid without wrap-around."""
    r, c, n = stencil_2d(m, points)
    ri, rj = np.divmod(r, m)
    ci, cj = np.divmod(c, m)
    keep = (np.abs(ri - ci) <= 1) & (np.abs(rj - cj) <= 1)
    return r[keep], c[keep], n
