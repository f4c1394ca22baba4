"""Greedy column colouring of a concrete sparsity pattern.

Two columns may share a colour when no row holds an entry in both: then one
Jacobian-vector product with the sum of their unit vectors gives both
columns, each entry read back from its own row. A colouring needs at least
as many colours as the fullest row has entries; greedy colouring in a good
order usually stays at or close to that bound.

The colouring is computed in NumPy/Python at trace time and kept per
pattern, so a jitted Newton loop pays for it once.
"""

import collections
import hashlib

import numpy as np

# Orders a greedy pass can visit the columns in. bench/bench_jacobian.py
# measures them; "auto" is the rule chosen from those measurements.
ORDERS = ("natural", "largest_first", "smallest_last", "incidence_degree")


class Colouring:
    """colours[j] is column j's colour (0 .. count-1); `max_row` is the
    number of distinct columns of the fullest row, the lower bound."""

    def __init__(self, colours, count, max_row, order):
        self.colours = colours
        self.count = count
        self.max_row = max_row
        self.order = order

    def __repr__(self):
        return (f"Colouring(count={self.count}, max_row={self.max_row}, "
                f"order={self.order!r})")


def _adjacency(rows, cols, n):
    """Per column, the sorted distinct other columns it shares a row with
    (the column intersection graph), as CSR arrays; and the largest number
    of distinct columns in a row. NumPy only: every pair of entries within
    a row, deduplicated."""
    flat = np.unique(rows * n + cols)
    r, c = np.divmod(flat, n)
    counts = np.bincount(r, minlength=n)
    start = np.cumsum(counts) - counts
    per_entry = counts[r]
    owner = np.repeat(np.arange(r.shape[0]), per_entry)
    offset = np.arange(owner.shape[0]) - np.repeat(np.cumsum(per_entry) - per_entry, per_entry)
    a, b = c[owner], c[start[r][owner] + offset]
    edges = np.unique(a[a != b] * n + b[a != b])
    src, dst = np.divmod(edges, n)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))])
    return indptr, dst, int(counts.max()) if n else 0


def _greedy(order, indptr, indices, n):
    colours = [-1] * n
    mark = [-1] * (n + 1)
    ptr = indptr.tolist()
    nbr = indices.tolist()
    for j in order:
        for k in nbr[ptr[j]:ptr[j + 1]]:
            c = colours[k]
            if c >= 0:
                mark[c] = j
        c = 0
        while mark[c] == j:
            c += 1
        colours[j] = c
    return np.asarray(colours, np.int32)


def _largest_first(indptr, indices, n):
    degree = np.diff(indptr)
    return np.argsort(-degree, kind="stable").tolist()


def _smallest_last(indptr, indices, n):
    """Repeatedly remove a vertex of least remaining degree; colour in the
    reverse order of removal (bucket queue with lazy deletion)."""
    ptr = indptr.tolist()
    nbr = indices.tolist()
    degree = np.diff(indptr).tolist()
    buckets = [[] for _ in range(max(degree, default=0) + 1)]
    for v in range(n - 1, -1, -1):
        buckets[degree[v]].append(v)
    removed = [False] * n
    out = []
    low = 0
    while len(out) < n:
        bucket = buckets[low]
        if not bucket:
            low += 1
            continue
        v = bucket.pop()
        if removed[v] or degree[v] != low:
            continue
        removed[v] = True
        out.append(v)
        for k in nbr[ptr[v]:ptr[v + 1]]:
            if not removed[k]:
                d = degree[k] - 1
                degree[k] = d
                buckets[d].append(k)
        low = max(low - 1, 0)
    out.reverse()
    return out


def _incidence_degree(indptr, indices, n):
    """Next the vertex with the most already-ordered neighbours (bucket
    queue with lazy deletion, ties to the most recently raised)."""
    ptr = indptr.tolist()
    nbr = indices.tolist()
    incidence = [0] * n
    done = [False] * n
    buckets = [list(range(n - 1, -1, -1))]
    high = 0
    out = []
    while len(out) < n:
        bucket = buckets[high]
        if not bucket:
            high -= 1
            continue
        v = bucket.pop()
        if done[v] or incidence[v] != high:
            continue
        done[v] = True
        out.append(v)
        for k in nbr[ptr[v]:ptr[v + 1]]:
            if not done[k]:
                d = incidence[k] + 1
                incidence[k] = d
                if d == len(buckets):
                    buckets.append([])
                buckets[d].append(k)
                if d > high:
                    high = d
    return out


def _recoloured(colours, indptr, indices, n, passes):
    """Iterated greedy: colouring again with the colour classes visited
    largest colour first never needs more colours and often fewer."""
    for _ in range(passes):
        order = np.argsort(-colours, kind="stable").tolist()
        again = _greedy(order, indptr, indices, n)
        if again.max() >= colours.max():
            break
        colours = again
    return colours


_ORDERINGS = {
    "natural": lambda indptr, indices, n: range(n),
    "largest_first": _largest_first,
    "smallest_last": _smallest_last,
    "incidence_degree": _incidence_degree,
}


def colour(rows, cols, n, order="auto") -> Colouring:
    """A column colouring of the n x n pattern (rows, cols): NumPy integer
    arrays of equal length with indices in [0, n). Deterministic: the same
    pattern and order always give the same colours."""
    rows = np.ascontiguousarray(rows, np.int64)
    cols = np.ascontiguousarray(cols, np.int64)
    key = (n, order, hashlib.blake2b(rows.tobytes() + b"|" + cols.tobytes(),
                                     digest_size=16).hexdigest())
    return _cached(key, rows, cols)


_CACHE: dict = {}
_CACHE_LIMIT = 64


def _cached(key, rows, cols):
    hit = _CACHE.get(key)
    if hit is None:
        n, order, _ = key
        hit = _compute(rows, cols, n, order)
        if len(_CACHE) >= _CACHE_LIMIT:
            _CACHE.pop(next(iter(_CACHE)))
        _CACHE[key] = hit
    return hit


def _compute(rows, cols, n, order):
    if n == 0:
        return Colouring(np.zeros(0, np.int32), 0, 0, order)
    indptr, indices, max_row = _adjacency(rows, cols, n)
    if order != "auto" and order not in _ORDERINGS:
        raise ValueError(f"unknown colouring order {order!r}; one of {ORDERS} or 'auto'")
    best = None
    # Measured on stencils, two-species reaction-diffusion, banded and
    # random patterns (bench/bench_jacobian.py): largest-first and
    # incidence-degree, each followed by iterated greedy, between them
    # reach the fewest colours any of the four orders gives on every
    # family; natural and smallest-last never did better than both.
    for name in (("largest_first", "incidence_degree") if order == "auto" else (order,)):
        colours = _greedy(_ORDERINGS[name](indptr, indices, n), indptr, indices, n)
        if order == "auto":
            colours = _recoloured(colours, indptr, indices, n, _PASSES)
        found = Colouring(colours, int(colours.max()) + 1, max_row, name)
        if best is None or found.count < best.count:
            best = found
        if best.count <= max_row:
            break
    return best


# Iterated greedy rarely gains after a few passes.
_PASSES = 5


def is_valid(rows, cols, colours) -> bool:
    """No row holds two distinct columns of one colour."""
    rows = np.asarray(rows, np.int64)
    cols = np.asarray(cols, np.int64)
    pairs = np.unique(np.stack([rows, cols]), axis=1)
    keyed = np.stack([pairs[0], np.asarray(colours)[pairs[1]]])
    return np.unique(keyed, axis=1).shape[1] == pairs.shape[1]

