"""A large batch of query rows is searched in a different row order than a
small one; every row's answer must be exactly what the row alone gets."""

import numpy as np
import pytest

import quarrow

from conftest import DTYPES

# Above the row counts from which a batch is reordered (for one thread and
# for several); slices of SLICE rows are below both.
M = 20_000
SLICE = 1000
DIM = 3


def batch_rows(data, seed):
    """M query rows around and inside the data: exact data points, repeated
    rows, and rows holding NaN, +inf and -inf."""
    rng = np.random.default_rng(seed)
    x = rng.random((M, DIM)) * 1.2 - 0.1
    x[rng.integers(0, M, 2000)] = data[rng.integers(0, len(data), 2000)]
    x[rng.integers(0, M, 2000)] = x[rng.integers(0, M, 2000)]
    for value in (np.nan, np.inf, -np.inf):
        x[rng.integers(0, M, 40), rng.integers(0, DIM, 40)] = value
    x[:5] = np.nan
    return x.astype(data.dtype)


@pytest.fixture(scope="module", params=DTYPES, ids=lambda t: t.__name__)
def trees(request):
    """A KDTree and a DynamicKDTree (with removed points) over clustered data,
    and query rows."""
    dtype = request.param
    rng = np.random.default_rng(7)
    centres = rng.random((6, DIM))
    data = (centres[rng.integers(0, 6, 6000)] + rng.normal(0, 0.03, (6000, DIM))).astype(dtype)
    dynamic = quarrow.DynamicKDTree(DIM, dtype=np.dtype(dtype).name)
    for part in np.array_split(data, 3):
        dynamic.add_points(part)
    for i in rng.choice(len(data), 300, replace=False):
        dynamic.remove_point(int(i))
    return {"KDTree": quarrow.KDTree(data), "DynamicKDTree": dynamic}, batch_rows(data, 11)


def same_bits(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


def in_slices(call, x):
    """call() on slices of x of SLICE rows, workers=1."""
    return [call(x[s : s + SLICE]) for s in range(0, len(x), SLICE)]


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("cls", ["KDTree", "DynamicKDTree"])
def test_query_matches_small_slices(trees, cls, workers):
    tree, x = trees[0][cls], trees[1]
    for kwargs in ({"k": 1}, {"k": 7}, {"k": 7, "r": 0.002}):
        dists, idxs = tree.query(x, workers=workers, **kwargs)
        parts = in_slices(lambda rows: tree.query(rows, workers=1, **kwargs), x)
        same_bits(dists, np.concatenate([d for d, _ in parts]))
        same_bits(idxs, np.concatenate([i for _, i in parts]))


@pytest.mark.parametrize("sorted_", [True, False])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("cls", ["KDTree", "DynamicKDTree"])
def test_query_radius_matches_small_slices(trees, cls, workers, sorted_):
    tree, x = trees[0][cls], trees[1]
    idxs, dists = tree.query_radius(x, 0.003, sorted=sorted_, workers=workers)
    parts = in_slices(lambda rows: tree.query_radius(rows, 0.003, sorted=sorted_, workers=1), x)
    want_idxs = [a for i, _ in parts for a in i]
    want_dists = [a for _, d in parts for a in d]
    assert len(idxs) == len(dists) == M
    assert sum(len(a) for a in idxs) > M  # rows with several hits
    for got, want in zip(idxs + dists, want_idxs + want_dists):
        same_bits(got, want)
