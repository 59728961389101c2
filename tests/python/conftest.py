"""Shared fixtures and brute-force oracles for the quarrow tests."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarrow

METRICS = ("l2", "l1", "l2_simple", "l2_fma")
DTYPES = (np.float32, np.float64)
DIMS = (1, 2, 3, 5, 16)
# Relative tolerance of a distance computed in the tree's dtype against the
# float64 oracle.
RTOL = {np.float32: 2e-5, np.float64: 1e-12}


def points(n, d, dtype=np.float64, seed=0):
    """n random points in [0, 1)^d of the given dtype."""
    return np.random.default_rng(seed).random((n, d)).astype(dtype)


def brute_dists(data, x, metric):
    """Distances of every row of x (m, d) to every point of data (n, d), in
    float64 and in the metric's units (squared for the l2 kinds)."""
    diff = np.asarray(x, np.float64)[:, None, :] - np.asarray(data, np.float64)[None, :, :]
    if metric == "l1":
        return np.abs(diff).sum(axis=2)
    return (diff * diff).sum(axis=2)


def check_knn(data, x, metric, dists, idxs, k, r=None):
    """Checks query results (m, k) against brute force: each row lists its k
    nearest points (those strictly inside r when given) in ascending distance,
    and fills the rest with (n, inf)."""
    n = len(data)
    dtype = data.dtype.type
    truth = brute_dists(data, x, metric)
    for row in range(len(x)):
        order = np.sort(truth[row])
        if r is not None:
            order = order[order < r]
        want = order[:k]
        got_d = dists[row]
        got_i = idxs[row]
        found = len(want)
        np.testing.assert_allclose(got_d[:found], want, rtol=RTOL[dtype], atol=1e-30)
        assert np.all(np.diff(got_d[:found]) >= 0)
        real = got_i[:found].astype(np.int64)
        assert len(set(real.tolist())) == found
        np.testing.assert_allclose(truth[row, real], got_d[:found], rtol=RTOL[dtype], atol=1e-30)
        assert np.all(got_i[found:] == n)
        assert np.all(np.isinf(got_d[found:]))


@pytest.fixture(params=DTYPES, ids=lambda t: t.__name__)
def dtype(request):
    return request.param


@pytest.fixture(params=METRICS)
def metric(request):
    return request.param


@pytest.fixture(scope="session")
def tree64():
    """A float64 l2 tree over 500 points in 3-D, with its data."""
    data = points(500, 3)
    return quarrow.KDTree(data), data


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter; returns the completed process."""
    env = dict(os.environ)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
