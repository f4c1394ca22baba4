"""The sparsity pattern of a Jacobian, found from the function's jaxpr.

Every value in the jaxpr is either known (it does not depend on x, and its
concrete value is computed here, so that constant index arrays, masks and
matrices can be used) or traced, with, per element, the set of inputs its
derivative can reach: a boolean SciPy CSR matrix of shape (size, n). Each
primitive maps these sets by a sparse 0/1 matrix (a selection for the
structural ones, a sum for reductions and contractions), so the sets are
composed with sparse products.

The sets over-approximate: wherever the derivative of an output element
with respect to an input can be nonzero for some x, the pattern holds the
pair. They follow JAX's own derivatives, so a value that only flows into
integer or boolean results, stop_gradient, floor, round or sign carries no
dependency (its tangent is zero for every x).
"""

import math

import numpy as np
import scipy.sparse as sp

import jax
import jax.extend.core as jcore
import jax.numpy as jnp
from jax import lax

_WHERE = "morvane.jacobian_pattern"

# f(x)_k depends on the operands' element k only (scalars broadcast).
_ELEMENTWISE = frozenset("""
    abs acos acosh add add_any asin asinh atan atan2 atanh bessel_i0e bessel_i1e cbrt clamp complex conj
    convert_element_type copy cos cosh digamma div erf erf_inv erfc exp exp2 expm1 fma
    fmuladd igamma igamma_grad_a igammac imag integer_pow lgamma log log1p log2 logistic max min
    mul neg nextafter one_minus_square polygamma pow random_gamma_grad real reduce_precision
    regularized_incomplete_beta rem rsqrt select_n sin sinh sqrt square sub tan tanh zeta
""".split())

# Float results whose derivative JAX defines as zero. Inside a custom_jvp or
# custom_vjp body they count as elementwise instead: a custom rule (a
# straight-through estimator, say) may pass a tangent through them.
_ZERO_DERIVATIVE = frozenset(("stop_gradient", "floor", "ceil", "round", "sign"))

# Primitives that only move elements: applied to arrays of element indices
# they say where each result element comes from. Value: the operands that
# carry elements (the others, start indices, must be known to be followed).
_STRUCTURAL = {
    "broadcast_in_dim": (0,), "reshape": (0,), "squeeze": (0,), "transpose": (0,),
    "rev": (0,), "slice": (0,), "concatenate": None, "pad": (0, 1), "split": (0,),
    "tile": (0,), "stack": None, "unstack": (0,), "dynamic_slice": (0,),
    "dynamic_update_slice": (0, 1), "gather": (0,),
}

_SCATTERS = frozenset(("scatter", "scatter-add", "scatter-sub", "scatter-mul", "scatter-min",
                       "scatter-max"))
_REDUCTIONS = frozenset(("reduce_sum", "reduce_max", "reduce_min", "reduce_prod"))
_CUMULATIVE = frozenset(("cumsum", "cumprod", "cummax", "cummin", "cumlogsumexp"))
# Calls into another jaxpr, and the parameter holding it.
_CALLS = {"jit": "jaxpr", "pjit": "jaxpr", "closed_call": "call_jaxpr", "remat2": "jaxpr",
          "custom_jvp_call": "call_jaxpr", "custom_vjp_call": "call_jaxpr"}
_CUSTOM = frozenset(("custom_jvp_call", "custom_vjp_call"))


class _Known:
    """A value that does not depend on x, with its concrete value."""

    def __init__(self, value):
        self.value = np.asarray(value)


class _Traced:
    """A value that may depend on x: per element, the inputs its derivative
    can reach (None: none at all)."""

    def __init__(self, deps):
        if deps is not None:
            deps.eliminate_zeros()  # a stored False is no dependency
        self.deps = deps


def _size(shape):
    return math.prod(shape)


def _has(t):
    return isinstance(t, _Traced) and t.deps is not None


def _select(deps, src):
    """Rows deps[src[k]] (no dependency where src[k] < 0)."""
    src = np.asarray(src).ravel()
    k = np.nonzero(src >= 0)[0]
    S = sp.csr_matrix((np.ones(k.shape[0], bool), (k, src[k])), shape=(src.shape[0], deps.shape[0]))
    return (S @ deps).tocsr()


def _map(rows, cols, shape, deps):
    """The sets after the 0/1 map with ones at (rows, cols)."""
    M = sp.csr_matrix((np.ones(len(rows), bool), (rows, cols)), shape=shape)
    return (M @ deps).tocsr()


def _union(parts):
    parts = [p for p in parts if p is not None]
    if not parts:
        return None
    out = parts[0]
    for p in parts[1:]:
        out = out + p
    return out.tocsr()


def _spread(deps, rows):
    """Every one of `rows` elements depends on all that `deps` reaches."""
    reach = np.unique(deps.indices)
    r = np.repeat(np.arange(rows), reach.shape[0])
    c = np.tile(reach, rows)
    return sp.csr_matrix((np.ones(r.shape[0], bool), (r, c)), shape=(rows, deps.shape[1]))


def _refuse(name, why=""):
    return ValueError(f"{_WHERE}: cannot follow primitive {name!r}{why}; give the pattern by hand")


def _bind(eqn, args, **override):
    """Apply eqn's primitive to concrete arguments, here and now (also when
    called inside an outer jit trace)."""
    bound = eqn.primitive.get_bind_params(eqn.params)
    # older JAX releases return (subfuns, params)
    subfuns, params = bound if isinstance(bound, tuple) else ((), bound)
    params = dict(params, **override)
    with jax.ensure_compile_time_eval():
        out = eqn.primitive.bind(*subfuns, *args, **params)
    outs = out if eqn.primitive.multiple_results else [out]
    return [np.asarray(o) for o in outs]


def _avals(eqn):
    return [v.aval for v in eqn.invars], [v.aval for v in eqn.outvars]


def _elementwise(eqn, ins, n, in_avals, out_aval):
    shape = tuple(out_aval.shape)
    parts = []
    if eqn.primitive.name == "select_n" and isinstance(ins[0], _Known):
        # a known predicate picks, per element, the one case that counts
        which = np.broadcast_to(ins[0].value, shape).astype(np.int64).ravel()
        for case, (t, a) in enumerate(zip(ins[1:], in_avals[1:])):
            if _has(t):
                src = np.broadcast_to(np.arange(_size(a.shape)).reshape(a.shape), shape).ravel()
                parts.append(_select(t.deps, np.where(which == case, src, -1)))
        return [_Traced(_union(parts))]
    zero = None
    if eqn.primitive.name == "mul":
        # a known factor's zeros stop the other's derivative there
        known = [t.value for t in ins if isinstance(t, _Known)]
        if known:
            zero = (np.broadcast_to(known[0], shape) == 0).ravel()
    for t, a in zip(ins, in_avals):
        if not _has(t):
            continue
        if tuple(a.shape) == shape and zero is None:
            parts.append(t.deps)
            continue
        src = np.broadcast_to(np.arange(_size(a.shape)).reshape(a.shape), shape).ravel()
        if zero is not None:
            src = np.where(zero, -1, src)
        parts.append(_select(t.deps, src))
    return [_Traced(_union(parts))]


def _structural(eqn, ins, n, in_avals, out_avals):
    name = eqn.primitive.name
    data = _STRUCTURAL[name]
    data = range(len(ins)) if data is None else data
    control_known = all(isinstance(t, _Known) for i, t in enumerate(ins) if i not in data)
    if not control_known:
        # traced start indices: any element of the moved operand may land
        # anywhere (a sound superset of where it does)
        if name == "dynamic_update_slice":
            op, upd = ins[0], ins[1]
            size = _size(out_avals[0].shape)
            parts = [op.deps if _has(op) else None,
                     _spread(upd.deps, size) if _has(upd) else None]
            return [_Traced(_union(parts))]
        if name in ("dynamic_slice", "gather"):
            op = ins[0]
            return [_Traced(_spread(op.deps, _size(out_avals[0].shape)) if _has(op) else None)]
        raise _refuse(name, " with traced operands it takes as indices")
    args, parts, offset = [], [], 0
    for i, (t, a) in enumerate(zip(ins, in_avals)):
        if i not in data:
            args.append(t.value)
            continue
        size = _size(a.shape)
        if _has(t):
            args.append(np.arange(offset, offset + size, dtype=np.int32).reshape(a.shape))
            parts.append(t.deps)
            offset += size
        else:
            args.append(np.full(a.shape, -1, np.int32))
    if not parts:
        return [_Traced(None) for _ in out_avals]
    override = {}
    if name == "gather" and eqn.params.get("mode") == lax.GatherScatterMode.FILL_OR_DROP:
        override["fill_value"] = -1
    stacked = sp.vstack(parts, format="csr") if len(parts) > 1 else parts[0]
    return [_Traced(_select(stacked, o)) for o in _bind(eqn, args, **override)]


def _scatter(eqn, ins, n, in_avals, out_avals):
    op, idx, upd = ins[:3]
    shape = tuple(in_avals[0].shape)
    size = _size(shape)
    if not isinstance(idx, _Known):
        parts = [op.deps if _has(op) else None, _spread(upd.deps, size) if _has(upd) else None]
        return [_Traced(_union(parts))]
    dn = eqn.params["dimension_numbers"]
    mode = eqn.params["mode"]
    exact = mode in (lax.GatherScatterMode.FILL_OR_DROP, lax.GatherScatterMode.CLIP)
    # Where each update element goes: the gather that transposes this
    # scatter (as JAX's own transpose rule builds it), applied to indices.
    gdn = lax.GatherDimensionNumbers(
        offset_dims=dn.update_window_dims, collapsed_slice_dims=dn.inserted_window_dims,
        start_index_map=dn.scatter_dims_to_operand_dims,
        operand_batching_dims=dn.operand_batching_dims,
        start_indices_batching_dims=dn.scatter_indices_batching_dims)
    upd_shape = tuple(in_avals[2].shape)
    slice_sizes, pos = [], 0
    for i in range(len(shape)):
        if i in dn.inserted_window_dims or i in dn.operand_batching_dims:
            slice_sizes.append(1)
        else:
            slice_sizes.append(upd_shape[dn.update_window_dims[pos]])
            pos += 1
    with jax.ensure_compile_time_eval():
        dest = lax.gather(np.arange(size, dtype=np.int32).reshape(shape), idx.value, gdn,
                          tuple(slice_sizes), mode=mode if exact else lax.GatherScatterMode.CLIP,
                          fill_value=-1)
    dest = np.asarray(dest).ravel()
    parts = []
    if _has(op):
        if eqn.primitive.name == "scatter" and exact:
            # positions an update overwrites lose the operand's element
            src = np.arange(size)
            src[dest[dest >= 0]] = -1
            parts.append(_select(op.deps, src))
        else:
            parts.append(op.deps)
    if _has(upd):
        hit = np.nonzero(dest >= 0)[0]
        parts.append(_map(dest[hit], hit, (size, dest.shape[0]), upd.deps))
    return [_Traced(_union(parts))]


def _reduction(eqn, ins, n, in_avals, out_avals):
    axes = tuple(eqn.params["axes"])
    shape = tuple(in_avals[0].shape)
    kept = tuple(s for d, s in enumerate(shape) if d not in axes)
    target = np.arange(_size(kept)).reshape(kept)
    target = np.broadcast_to(np.expand_dims(target, axes), shape).ravel()
    parts = [_map(target, np.arange(target.shape[0]), (_size(kept), target.shape[0]), t.deps)
             for t in ins if _has(t)]
    out = _union(parts)
    return [_Traced(out) for _ in out_avals]


def _lines(shape, axis):
    """Flat indices of shape's elements with `axis` last: (lines, length)."""
    idx = np.moveaxis(np.arange(_size(shape)).reshape(shape), axis, -1)
    return idx.reshape(-1, shape[axis])


def _along(eqn, ins, n, in_avals, out_avals, axis, which):
    """Each element depends on the elements of its line along `axis` that
    `which(length)` (pairs (i, j)) selects."""
    shape = tuple(in_avals[0].shape)
    lines = _lines(shape, axis)
    i, j = which(lines.shape[1])
    rows, cols = lines[:, i].ravel(), lines[:, j].ravel()
    size = _size(shape)
    parts = [_map(rows, cols, (size, size), t.deps) for t in ins if _has(t)]
    out = _union(parts)
    return [_Traced(out) for _ in out_avals]


def _cumulative(eqn, ins, n, in_avals, out_avals):
    tri = np.triu_indices if eqn.params["reverse"] else np.tril_indices
    return _along(eqn, ins, n, in_avals, out_avals, eqn.params["axis"], tri)


def _sort(eqn, ins, n, in_avals, out_avals):
    def full(m):
        i, j = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
        return i.ravel(), j.ravel()
    return _along(eqn, ins, n, in_avals, out_avals, eqn.params["dimension"], full)


def _pattern(value, shape):
    """Where a contraction operand can be nonzero: a known one's nonzeros,
    everywhere for one that varies."""
    if isinstance(value, _Known):
        return np.broadcast_to(value.value, shape) != 0
    return np.ones(shape, bool)


def _entries(blocks):
    """(rows, cols) of the true entries of the block diagonal of `blocks`
    (kron keeps the explicit zeros of its factors' blocks)."""
    if not blocks:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    M = sp.block_diag(blocks, format="coo")
    keep = M.data.astype(bool)
    return M.row[keep], M.col[keep]


def _dot_general(eqn, ins, n, in_avals, out_avals):
    (lc, rc), (lb, rb) = eqn.params["dimension_numbers"]
    a, b = ins
    sa, sb = tuple(in_avals[0].shape), tuple(in_avals[1].shape)
    lf = [d for d in range(len(sa)) if d not in lc and d not in lb]
    rf = [d for d in range(len(sb)) if d not in rc and d not in rb]
    perm_a, perm_b = (*lb, *lf, *lc), (*rb, *rc, *rf)
    nb = _size([sa[d] for d in lb])
    f1, k, f2 = _size([sa[d] for d in lf]), _size([sa[d] for d in lc]), _size([sb[d] for d in rf])
    pa = np.transpose(_pattern(a, sa), perm_a).reshape(nb, f1, k)
    pb = np.transpose(_pattern(b, sb), perm_b).reshape(nb, k, f2)
    out_size = nb * f1 * f2
    parts = []
    if _has(a):
        # out[b, i, j] reaches a[b, i, l] wherever b's operand has [b, l, j] != 0
        blocks = [sp.kron(sp.identity(f1, bool, format="csr"), sp.csr_matrix(pb[i].T)) for i in range(nb)]
        r, c = _entries(blocks)
        cols = np.transpose(np.arange(_size(sa)).reshape(sa), perm_a).ravel()
        parts.append(_map(r, cols[c], (out_size, _size(sa)), a.deps))
    if _has(b):
        blocks = [sp.kron(sp.csr_matrix(pa[i]), sp.identity(f2, bool, format="csr")) for i in range(nb)]
        r, c = _entries(blocks)
        cols = np.transpose(np.arange(_size(sb)).reshape(sb), perm_b).ravel()
        parts.append(_map(r, cols[c], (out_size, _size(sb)), b.deps))
    return [_Traced(_union(parts))]


def _optimization_barrier(eqn, ins, n, in_avals, out_avals):
    return [t if isinstance(t, _Traced) else _Traced(None) for t in ins]


def _closed(j):
    return (j.jaxpr, j.consts) if isinstance(j, jcore.ClosedJaxpr) else (j, ())


def _cond(eqn, ins, n, in_avals, out_avals, custom):
    index, ops = ins[0], ins[1:]
    branches = eqn.params["branches"]
    if isinstance(index, _Known):
        i = int(np.clip(index.value, 0, len(branches) - 1))
        return _run(*_closed(branches[i]), ops, n, custom)
    results = [_run(*_closed(br), ops, n, custom) for br in branches]
    outs = []
    for k in range(len(out_avals)):
        outs.append(_Traced(_union([r[k].deps for r in results if _has(r[k])])))
    return outs


_RULES = {"optimization_barrier": _optimization_barrier, "dot_general": _dot_general,
          "sort": _sort}
_RULES.update({p: _scatter for p in _SCATTERS})
_RULES.update({p: _reduction for p in _REDUCTIONS})
_RULES.update({p: _cumulative for p in _CUMULATIVE})
_RULES.update({p: _structural for p in _STRUCTURAL})


def _inexact(aval):
    return hasattr(aval, "dtype") and jnp.issubdtype(aval.dtype, jnp.inexact)


def _rule(eqn, ins, n, custom):
    name = eqn.primitive.name
    in_avals, out_avals = _avals(eqn)
    if name in _ZERO_DERIVATIVE and not custom:
        return [_Traced(None) for _ in out_avals]
    if name in _ELEMENTWISE or name in _ZERO_DERIVATIVE:
        outs = _elementwise(eqn, ins, n, in_avals, out_avals[0])
    elif name in _RULES:
        outs = _RULES[name](eqn, ins, n, in_avals, out_avals)
    elif name in _CALLS:
        jaxpr, consts = _closed(eqn.params[_CALLS[name]])
        outs = _run(jaxpr, consts, ins, n, custom or name in _CUSTOM)
    elif name == "cond":
        outs = _cond(eqn, ins, n, in_avals, out_avals, custom)
    elif not any(_inexact(a) for a in out_avals):
        # integer and boolean results (comparisons, argmax, ...) have no
        # derivative whatever the primitive
        return [_Traced(None) for _ in out_avals]
    else:
        raise _refuse(name)
    if custom:
        return outs
    return [t if _inexact(a) or isinstance(t, _Known) else _Traced(None)
            for t, a in zip(outs, out_avals)]


def _read(env, v):
    if isinstance(v, jcore.Literal):
        return _Known(v.val)
    return env[v]


def _run(jaxpr, consts, args, n, custom):
    env = {}
    for v, c in zip(jaxpr.constvars, consts):
        # a value closed over from an outer trace: unknown, but not x's
        env[v] = _Traced(None) if isinstance(c, jax.core.Tracer) else _Known(c)
    for v, a in zip(jaxpr.invars, args):
        env[v] = a
    for eqn in jaxpr.eqns:
        ins = [_read(env, v) for v in eqn.invars]
        if all(isinstance(t, _Known) for t in ins) and not eqn.effects:
            outs = [_Known(o) for o in _bind(eqn, [t.value for t in ins])]
        elif not eqn.outvars:
            continue  # nothing flows out of it (a debug print, say)
        else:
            outs = _rule(eqn, ins, n, custom)
        for v, t in zip(eqn.outvars, outs):
            if not isinstance(v, jcore.DropVar):
                env[v] = t
    return [_read(env, v) for v in jaxpr.outvars]


def jacobian_pattern(fun, x):
    """The sparsity pattern of the Jacobian of `fun` at points shaped like
    `x`, found by following `fun`'s jaxpr: (rows, cols), int32 NumPy
    arrays sorted by row then column, with rows indexing the flattened
    result and cols the flattened x.

    The pattern holds every (i, j) where d fun(x)_i / d x_j can be nonzero
    for some x (it may hold more: it follows which elements can reach
    which, not values). It depends on x's shape and dtype only. Values that
    do not depend on x are computed, so constant index arrays, masks and
    matrices count by their contents: `x[idx]`, `x.at[idx].add(...)` and a
    dot with a constant matrix reach only what those pick out.

    Followed: elementwise operations with broadcasting, reshapes,
    transposes, slicing, padding, concatenation, rolls, gather and scatter
    (indexing), dynamic slices, reductions, cumulative sums and products,
    sort, dot_general, cond, and calls into jitted, checkpointed and
    custom_jvp/custom_vjp functions. With indices that depend on x, an
    indexed element is taken to depend on all of the indexed operand.
    Anything else (loops among them) raises ValueError naming the
    primitive; give the pattern by hand then.

    Use it for `morvane.sparse_jacobian(fun, x)` (which calls it when no
    pattern is given) or `morvane.lineax.LU(pattern=...)`.
    """
    if not hasattr(x, "shape") or not hasattr(x, "dtype"):
        x = np.asarray(x)
    if not jnp.issubdtype(x.dtype, jnp.inexact):
        raise TypeError(f"{_WHERE}: x must hold floating or complex values, got {x.dtype}")
    shape = tuple(x.shape)
    n = _size(shape)
    closed = jax.make_jaxpr(fun)(jax.ShapeDtypeStruct(shape, x.dtype))
    name = getattr(fun, "__name__", type(fun).__name__)
    if len(closed.jaxpr.outvars) != 1:
        raise ValueError(f"{_WHERE}: fun {name!r} must return one array, but returns "
                         f"{len(closed.jaxpr.outvars)}")
    start = _Traced(sp.identity(n, bool, format="csr"))
    out, = _run(closed.jaxpr, closed.consts, [start], n, custom=False)
    if not _has(out):
        return np.zeros(0, np.int32), np.zeros(0, np.int32)
    deps = out.deps.tocoo()
    order = np.lexsort((deps.col, deps.row))
    return deps.row[order].astype(np.int32), deps.col[order].astype(np.int32)
