"""`python -m morvane`: every field of a bug report, with what this process
really runs."""

import os
import subprocess
import sys

import jax
import jaxlib
import numpy as np
import pytest

import morvane
import morvane_cpp
from morvane._report import FIELDS, collect


@pytest.fixture(scope="module")
def printed():
    out = subprocess.run([sys.executable, "-m", "morvane"], check=True, capture_output=True,
                         text=True, env=os.environ).stdout
    fields, label = {}, None
    for line in out.splitlines():
        if not line.startswith(" "):
            label, _, line = line.partition("  ")
        fields.setdefault(label, []).append(line.strip())
    return fields


def test_every_field_is_printed(printed):
    assert [f for f in FIELDS if f in printed] == list(FIELDS)
    assert all(printed[f][0] for f in FIELDS)


def test_versions_are_the_running_ones(printed):
    assert printed["jax"] == [jax.__version__]
    assert printed["jaxlib"] == [jaxlib.__version__]
    assert printed["numpy"] == [np.__version__]
    assert printed["morvane"][0].endswith(f"({os.path.dirname(morvane.__file__)})")
    assert printed["BLAS"][0].startswith("OpenBLAS ")
    assert int(printed["BLAS threads"][0]) >= 1


def test_libraries_are_the_mapped_files(printed):
    libs = printed["libraries"]
    for name in ("libcholmod", "libklu", "libopenblas"):
        assert any(os.path.basename(p).startswith(name) for p in libs), name
    assert all(os.path.isfile(p) for p in libs)


@pytest.mark.parametrize("mode, text", [(0, "0 (simplicial)"), (2, "2 (supernodal)"),
                                        (1, "1 (CHOLMOD chooses per matrix)")])
def test_supernodal_setting_is_read_back(mode, text):
    before = morvane_cpp._ext.runtime_info()["supernodal"]
    try:
        morvane.set_supernodal(mode)
        assert collect()["supernodal"] == text
    finally:
        morvane.set_supernodal(before)
