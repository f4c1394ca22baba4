"""Runs one case and judges what came of it."""

import resource
import time
import traceback

import numpy as np

import morvane_cpp
from fuzz_case import ERROR, OK, Case
from probe_jax import OUT_OF_MEMORY, Zeros, classify_error, error_text, run_call


def _peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _all_empty(results) -> bool:
    leaves = results if isinstance(results, list) else [results]
    return all(0 in r.shape for r in leaves)


def _judge_error(case: Case, exc: BaseException):
    kind = classify_error(exc)
    text = error_text(exc)
    if kind == "other":
        return "fail", f"neither a morvane nor a decoding error: {type(exc).__name__}: {text}"
    if OUT_OF_MEMORY.search(text):
        return "fail", f"ran out of memory on a tiny input: {text}"
    if case.expect == OK:
        return "fail", f"refused a valid input: {text}"
    if case.message is not None and text != case.message:
        return "fail", f"message {text!r}, expected {case.message!r}"
    return "pass", f"{kind}: {text}"


def _judge_success(case: Case, out):
    if case.expect == ERROR:
        return "fail", "accepted an input it must refuse"
    if case.expect != OK or case.check is None:
        return "pass", "ok"
    try:
        problem = case.check(out, case)
    except Exception:  # a check that cannot even read the results
        return "fail", "results unreadable: " + traceback.format_exc(limit=3)
    return ("fail", f"wrong answer: {problem}") if problem else ("pass", "ok")


def run_case(case: Case, slow_seconds: float, rss_growth_mb: float):
    """(verdict, outcome, detail): verdict 'pass' or 'fail'; outcome 'ok',
    'error' or 'setup'."""
    for name, arg in case.env:
        getattr(morvane_cpp, name)(*(() if arg is None else (arg,)))
    try:
        operands = [op() if callable(op) else op for op in case.operands]
    except Exception as exc:
        return "fail", "setup", f"making the operands failed: {type(exc).__name__}: {error_text(exc)}"
    side_effect = case.side_effect or _all_empty(case.results)
    rss0, t0 = _peak_rss_mb(), time.monotonic()
    try:
        out = run_call(case.handler, case.results, operands, case.attrs, case.jit, side_effect)
    except Exception as exc:  # judged: only morvane and decoding errors pass
        verdict, detail = _judge_error(case, exc)
        outcome = "error"
    else:
        verdict, detail = _judge_success(case, out)
        outcome = "ok"
    elapsed, grown = time.monotonic() - t0, _peak_rss_mb() - rss0
    if verdict == "pass" and elapsed > slow_seconds:
        verdict, detail = "fail", f"took {elapsed:.1f} s ({detail})"
    if verdict == "pass" and grown > rss_growth_mb:
        verdict, detail = "fail", f"peak memory grew by {grown:.0f} MB ({detail})"
    return verdict, outcome, detail


def describe_operands(case: Case) -> str:
    parts = []
    for op in case.operands:
        if callable(op):
            parts.append("<token>")
        elif isinstance(op, Zeros):
            parts.append(repr(op))
        else:
            a = np.asarray(op)
            parts.append(f"{a.dtype}{list(a.shape)}")
    return ", ".join(parts)
