"""The cache controls, documented for Python users (see docs/caching.md)."""

import morvane_cpp


def factorization_count() -> int:
    """Number of numeric factorizations actually made by both engines since
    the module was loaded (value reuse does not count). Never reset."""
    return morvane_cpp.factorization_count()


def cache_size() -> int:
    """Number of cached sparsity patterns of both engines (one per distinct
    (n, rows, cols), the order of entries included)."""
    return morvane_cpp.cache_size()


def clear_cache() -> None:
    """Drops every cached pattern, factorization and held factor of both
    engines. Factor tokens issued before become stale; counters and settings
    are kept."""
    morvane_cpp.clear_cache()


def set_supernodal(mode: int) -> None:
    """Cholesky factor kind for patterns analysed from now on: 0 simplicial,
    1 CHOLMOD's choice (the default), 2 supernodal."""
    morvane_cpp.set_supernodal(mode)


def set_num_cache_size(size: int) -> None:
    """Frees the held Cholesky factors at slot index `size` and above of every
    pattern; tokens naming them become stale. Raises TypeError for a
    negative size."""
    morvane_cpp.set_num_cache_size(size)


def set_lu_cache_size(size: int) -> None:
    """Number of LU factorizations kept per pattern (0 acts as 1). The
    public LU functions keep 2 by default, the float64 custom calls of
    morvane_cpp 32; this sets both. Raises TypeError for a negative size.
    See docs/caching.md."""
    morvane_cpp.set_lu_cache_size(size)
    morvane_cpp._ext.set_lu_api_cache_size(size)
