"""Case number i of seed s, always the same: the handler, its inputs, the
hostile changes, jit or not, and cache controls to call first."""

import numpy as np

from fuzz_build import Gen
from fuzz_mutations import mutate
from fuzz_table import TABLE


def make_case(seed: int, index: int, names: list):
    rng = np.random.default_rng([seed, index])
    weights = np.array([TABLE[n].weight for n in names])
    name = names[int(rng.choice(len(names), p=weights / weights.sum()))]
    entry = TABLE[name]
    case = entry.build(Gen(rng, entry.engine, name))
    mutate(rng, case)
    case.jit = bool(rng.random() < 0.25)
    case.side_effect = bool(rng.random() < 0.1)
    if rng.random() < 0.1:
        case.env.append(("set_supernodal", int(rng.choice([0, 1, 2]))))
    if rng.random() < 0.03:
        case.env.append(("set_lu_cache_size", int(rng.choice([0, 1, 2, 32]))))
    if rng.random() < 0.01:
        case.env.append(("clear_cache", None))
    if case.jit:
        case.label.append("jit")
    case.label = [x for x in case.label if x]
    return case
