"""Hostile changes to a well-formed case: indices out of range, lengths that
disagree, other dtypes, ranks and operand counts, undersized results, broken
or mistyped attributes, non-finite right-hand sides. Each change says what
the call must then produce."""

import numpy as np

from fuzz_case import ANY, ERROR, OK, Case
from fuzz_dtypes import NOT_VALUES, VALUE_DTYPES
from fuzz_engines import BAD_MODES, LU_EXT_PREFIX
from fuzz_matrices import INT32_MAX, INT32_MIN
from probe_jax import f64

OTHER_DTYPES = {
    np.dtype(np.int32): [np.int64, np.uint32, np.int16, np.float64],
    np.dtype(np.float64): [np.float32, np.int64, np.complex128],
    np.dtype(np.int64): [np.int32, np.uint64, np.float64],
}


def _other_dtypes(dtype, ext: bool):
    """Dtypes the call must refuse in place of `dtype`: for the extension
    calls every float and complex dtype is a value dtype."""
    if ext and np.dtype(dtype) in VALUE_DTYPES:
        return NOT_VALUES
    return OTHER_DTYPES.get(np.dtype(dtype))


def _array(case, slot):
    k = case.slots.get(slot)
    if k is None or k >= len(case.operands) or callable(case.operands[k]):
        return None
    return case.operands[k]


def _results(case):
    return case.results if isinstance(case.results, list) else [case.results]


def _set_results(case, results):
    case.results = results if isinstance(case.results, list) else results[0]


def index_out_of_range(rng, case: Case):
    slot = str(rng.choice(["ai", "aj"]))
    a = _array(case, slot)
    if a is None or a.size == 0 or a.dtype != np.int32:
        return False
    bad = [-1, INT32_MIN, INT32_MAX]
    n = case.attrs.get("n")
    if isinstance(n, np.int64) and 0 <= int(n) <= INT32_MAX:
        bad.append(int(n))
    a = a.copy()
    a.reshape(-1)[rng.integers(0, a.size)] = rng.choice(bad)
    case.operands[case.slots[slot]] = a
    case.demand(ERROR, f"{slot}-out-of-range")
    return True


def length_mismatch(rng, case: Case):
    slot = str(rng.choice(["ai", "aj", "ax"]))
    a = _array(case, slot)
    if a is None:
        return False
    if slot == "ax" and case.batched:
        if a.shape[1] == 0 and a.shape[0] > 1000:  # would hold gigabytes
            return False
        a = a[:, :-1] if a.shape[1] else np.zeros((a.shape[0], 1))
    elif a.size and rng.random() < 0.5:
        a = a.reshape(-1)[:-1].copy()
    else:
        a = np.concatenate([a.reshape(-1), a.reshape(-1)[:1] if a.size else np.zeros(1, a.dtype)])
    case.operands[case.slots[slot]] = a
    case.demand(ERROR, f"{slot}-length")
    return True


def reshape_coo(rng, case: Case):
    """The calls read index and value arrays by element count, whatever
    their shapes; the answer must not change. (The extension calls read a
    batch from Ax's rank.)"""
    slot = str(rng.choice(["ai", "aj"] if case.batched or case.ext else ["ai", "aj", "ax"]))
    a = _array(case, slot)
    if a is None:
        return False
    case.operands[case.slots[slot]] = a.reshape((1, a.size) if rng.random() < 0.5 else (a.size, 1))
    case.label.append(f"{slot}-reshaped")
    return True


def operand_dtype(rng, case: Case):
    if not case.operands:
        return False
    k = int(rng.integers(0, len(case.operands)))
    op = case.operands[k]
    if callable(op):  # a token: int32[4] in the extension layer, else int64[2]
        dtype = rng.choice(OTHER_DTYPES[np.dtype(np.int32 if case.ext else np.int64)])
        case.operands[k] = lambda op=op, dtype=dtype: op().astype(dtype)
    elif _other_dtypes(op.dtype, case.ext):
        dtype = rng.choice(_other_dtypes(op.dtype, case.ext))
        case.operands[k] = op.astype(dtype)
    else:
        return False
    case.demand(ERROR, f"operand{k}-as-{np.dtype(dtype).name}")
    return True


def _count_change(case: Case, note: str):
    """A call with one right-hand side and one result per chain may get its
    counts back in step when a chain count that was off by one meets a
    dropped operand and result: then it is a valid call of fewer chains."""
    if "chain-count-mismatch" in case.label:
        case.expect, case.message = ANY, None
        case.label.append(note)
    else:
        case.demand(ERROR, note)


def operand_count(rng, case: Case):
    if rng.random() < 0.5:
        case.operands = case.operands[:-1]
        _count_change(case, "operand-dropped")
    else:
        case.operands = case.operands + [np.zeros(2)]
        case.demand(ERROR, "operand-added")
    return True


def operand_rank(rng, case: Case):
    slot = str(rng.choice(["b", "c"]))
    a = _array(case, slot)
    if a is None:
        return False
    if rng.random() < 0.5:
        a = a.reshape(a.shape + (1, 1))
    else:
        a = np.zeros(()) if (slot == "b" and not case.batched) else a.reshape(-1)
    case.operands[case.slots[slot]] = a
    case.demand(ERROR, f"{slot}-rank{a.ndim}")
    return True


def result_size(rng, case: Case):
    results = list(_results(case))
    if not results or _binds_no_results(case):
        return False
    k = int(rng.integers(0, len(results)))
    size = int(np.prod(results[k].shape))
    r = rng.random()
    if r < 0.4 and size:
        results[k] = results[k].update(shape=(size - 1,))
        case.demand(ERROR, f"result{k}-undersized")
    elif r < 0.7:
        extra = int(rng.choice([0, 3]))
        results[k] = results[k].update(shape=(size + extra,) if rng.random() < 0.5
                                       else (1, size + extra))
        case.label.append(f"result{k}-{'oversized' if extra else 'reshaped'}")
    elif case.ext and results[k].dtype in VALUE_DTYPES and rng.random() < 0.5:
        # Either precision of the right kind is written (narrowed or in place).
        single = {"f": np.float32, "c": np.complex64}[results[k].dtype.kind]
        wide = {"f": np.float64, "c": np.complex128}[results[k].dtype.kind]
        other = wide if results[k].dtype == single else single
        results[k] = results[k].update(dtype=other)
        case.label.append(f"result{k}-as-{np.dtype(other).name}")
    else:
        if case.ext and results[k].dtype in VALUE_DTYPES:
            other = rng.choice(NOT_VALUES)
        else:
            other = np.float32 if results[k].dtype == np.float64 else np.float64
        results[k] = results[k].update(dtype=other)
        case.demand(ERROR, f"result{k}-dtype")
    _set_results(case, results)
    return True


def _binds_no_results(case: Case) -> bool:
    """The free calls bind no results, and XLA does not check results
    against a handler that binds none."""
    return case.handler.endswith("_free")


def result_count(rng, case: Case):
    if _binds_no_results(case):
        return False
    results = list(_results(case))
    if results and rng.random() < 0.5:
        results = results[:-1]
        case.results = results
        _count_change(case, "result-dropped")
    else:
        case.results = results + [f64((1,))]
        case.demand(ERROR, "result-added")
    return True


def attribute(rng, case: Case):
    names = list(case.attrs)
    r = rng.random()
    if r < 0.25 or not names:
        case.attrs = {**case.attrs, "zz_extra": np.int64(1)}
        if names:
            case.demand(ERROR, "attr-extra")
        else:  # XLA does not count attributes for a handler that binds none
            case.label.append("attr-extra")
        return True
    name = names[int(rng.integers(0, len(names)))]
    case.touched.add(name)
    attrs = dict(case.attrs)
    if r < 0.5:
        del attrs[name]
        note = f"{name}-missing"
    elif r < 0.75:
        attrs[name] = "x" if rng.random() < 0.5 else np.float64(0.5)
        note = f"{name}-mistyped"
    elif isinstance(attrs[name], np.ndarray):
        attrs[name] = np.int64(0)
        note = f"{name}-scalar"
    else:
        attrs[name] = np.array([int(attrs[name])], np.int64)
        note = f"{name}-array"
    case.attrs = attrs
    case.demand(ERROR, note)
    return True


def mode_value(rng, case: Case):
    if case.touched & {"mode", "trans", "method"}:
        return False
    if "mode" in case.attrs:
        case.attrs = {**case.attrs, "mode": np.int64(rng.choice(BAD_MODES))}
        case.demand(ERROR, f"mode={int(case.attrs['mode'])}")
        return True
    if case.ext and ("trans" in case.attrs or "method" in case.attrs):
        # The LU extension calls take 0, 1 or 2 for either code.
        names = [n for n in ("trans", "method") if n in case.attrs]
        name = names[int(rng.integers(0, len(names)))]
        valid_before = case.expect == OK
        case.attrs = {**case.attrs, name: np.int64(rng.choice([3, -1, 2**62, -(2**63)]))}
        case.demand(ERROR, f"{name}={int(case.attrs[name])}")
        if valid_before:  # checked before anything else can fail
            case.message = f"INVALID_ARGUMENT: {LU_EXT_PREFIX}{name} must be 0, 1 or 2"
        return True
    if "trans" in case.attrs:  # any nonzero value asks for the transpose
        case.attrs = {**case.attrs, "trans": np.int64(rng.choice([3, -1, 2**62, -(2**63)]))}
        case.label.append(f"trans={int(case.attrs['trans'])}")
        return True
    return False


def dimension_attr(rng, case: Case):
    n = case.attrs.get("n")
    if "n" in case.touched:
        return False
    if not isinstance(n, np.int64) or not 0 <= int(n) < 2**20:
        return False
    new_n = int(n) + int(rng.choice([-1, 1]))
    case.attrs = {**case.attrs, "n": np.int64(new_n)}
    ax = _array(case, "ax")
    empty_batch = case.batched and (ax.shape[0] == 0 if ax is not None else case.items == 0)
    if _fits(case, new_n):  # another matrix, valid or not
        case.expect, case.message = ANY, None
        case.label.append(f"n-attr={new_n}")
        return True
    case.demand(ANY if empty_batch else ERROR, f"n-attr={new_n}")
    return True


def _fits(case, n) -> bool:
    """Whether the call may still be valid at dimension n: a smaller n that
    every index fits, in a call whose other operands do not have n rows (a
    log-determinant), is simply another matrix."""
    ai, aj = _array(case, "ai"), _array(case, "aj")
    if ai is None or aj is None or n >= int(case.attrs.get("n", n)) + 1:
        return False
    # Operands without an n of their own: the values and their tangents.
    if any(k not in ("ai", "aj", "ax", "dax") for k in case.slots):
        return False
    ai, aj = np.asarray(ai).ravel(), np.asarray(aj).ravel()
    if n < 0 or ai.size != aj.size or ai.dtype != np.int32 or aj.dtype != np.int32:
        return False
    return ai.size == 0 or (max(int(ai.max()), int(aj.max())) < n and min(int(ai.min()), int(aj.min())) >= 0)


def nonfinite_operand(rng, case: Case):
    slot = str(rng.choice(["b", "c"]))
    a = _array(case, slot)
    if a is None or a.size == 0 or a.dtype.kind not in "fc":
        return False
    a = a.copy()
    a.reshape(-1)[rng.integers(0, a.size)] = rng.choice([np.nan, np.inf, -np.inf])
    case.operands[case.slots[slot]] = a
    case.demand(ANY, f"{slot}-nonfinite")
    return True


MUTATIONS = [index_out_of_range, length_mismatch, reshape_coo, operand_dtype, operand_count,
             operand_rank, result_size, result_count, attribute, mode_value, dimension_attr,
             nonfinite_operand]


def mutate(rng, case: Case):
    """Applies none (most often), one or two different changes (the same
    change twice could undo itself: a result added, then dropped)."""
    count = int(rng.choice([0, 0, 0, 0, 0, 1, 1, 1, 2, 2]))
    order = rng.permutation(len(MUTATIONS))
    applied = 0
    for k in order:
        if applied == count:
            break
        applied += bool(MUTATIONS[k](rng, case))
