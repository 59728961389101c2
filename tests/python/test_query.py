"""KDTree.query against brute force and SciPy's cKDTree."""

import numpy as np
import pytest
from scipy.spatial import cKDTree

import quarrow
from conftest import DIMS, RTOL, check_knn, points

WORKERS = (1, -1, 2, 3)


@pytest.mark.parametrize("dim", DIMS)
def test_knn_against_brute_force(metric, dtype, dim):
    data = points(700, dim, dtype, seed=dim)
    x = points(60, dim, dtype, seed=100 + dim)
    tree = quarrow.KDTree(data, leaf_size=7, metric=metric)
    for k in (1, 5):
        d, i = tree.query(x, k=k)
        assert d.shape == i.shape == (60, k)
        assert d.dtype == dtype and i.dtype == np.uint32
        check_knn(data, x, metric, d, i, k)


@pytest.mark.parametrize("dim", DIMS)
def test_radius_bounded_knn_against_brute_force(metric, dtype, dim):
    data = points(500, dim, dtype, seed=dim)
    x = points(40, dim, dtype, seed=200 + dim)
    tree = quarrow.KDTree(data, leaf_size=5, metric=metric)
    r = {1: 0.01, 2: 0.02, 3: 0.05, 5: 0.3, 16: 1.2}[dim]
    if metric == "l1":
        r = np.sqrt(r) * dim / 2
    d, i = tree.query(x, k=6, r=r)
    check_knn(data, x, metric, d, i, 6, r=r)


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("metric_name, p", [("l2", 2), ("l2_simple", 2), ("l2_fma", 2), ("l1", 1)])
def test_knn_against_ckdtree(metric_name, p, dtype, dim):
    data = points(800, dim, dtype, seed=3 * dim)
    x = points(50, dim, dtype, seed=3 * dim + 1)
    d, i = quarrow.KDTree(data, metric=metric_name).query(x, k=4)
    ref_d, ref_i = cKDTree(data.astype(np.float64)).query(x.astype(np.float64), k=4, p=p)
    if p == 2:
        ref_d = ref_d**2
    np.testing.assert_allclose(d, ref_d, rtol=RTOL[dtype])
    if dtype is np.float64:
        np.testing.assert_array_equal(i, ref_i)


def test_prefill_when_k_exceeds_n(metric, dtype):
    data = points(5, 3, dtype)
    tree = quarrow.KDTree(data, metric=metric)
    d, i = tree.query(points(4, 3, dtype, seed=9), k=8)
    assert np.all(i[:, 5:] == 5) and np.all(np.isinf(d[:, 5:]))
    assert sorted(i[0, :5].tolist()) == [0, 1, 2, 3, 4]
    ref_d, ref_i = cKDTree(data).query(points(4, 3, dtype, seed=9), k=8, p=1 if metric == "l1" else 2)
    assert np.all(ref_i[:, 5:] == 5)  # the same convention as cKDTree


def test_empty_tree(dtype):
    tree = quarrow.KDTree(np.zeros((0, 3), dtype))
    d, i = tree.query(np.zeros((2, 3), dtype), k=3)
    assert i.tolist() == [[0, 0, 0], [0, 0, 0]]
    assert np.all(np.isinf(d)) and d.dtype == dtype


@pytest.mark.parametrize(
    "shape, k, out_shape",
    [((3,), 1, (1,)), ((3,), 4, (4,)), ((1, 3), 4, (1, 4)), ((6, 3), 1, (6, 1)), ((0, 3), 2, (0, 2))],
)
@pytest.mark.parametrize("workers", WORKERS)
def test_result_shapes(tree64, shape, k, out_shape, workers):
    tree, _ = tree64
    d, i = tree.query(np.full(shape, 0.5), k=k, workers=workers)
    assert d.shape == i.shape == out_shape


def test_workers_give_identical_results(metric, dtype):
    data = points(3000, 4, dtype, seed=21)
    x = points(1000, 4, dtype, seed=22)
    tree = quarrow.KDTree(data, metric=metric)
    want = tree.query(x, k=7, workers=1)
    for workers in WORKERS[1:] + (10**6,):
        got = tree.query(x, k=7, workers=workers)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    want_r = tree.query(x, k=7, r=0.05, workers=1)
    for workers in WORKERS[1:]:
        for g, w in zip(tree.query(x, k=7, r=0.05, workers=workers), want_r):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("dtype_", [np.float32, np.float64])
def test_radius_is_strict_and_squared(dtype_):
    data = np.array([[0.0, 0.0], [1.5, 0.0], [3.0, 0.0]], dtype_)
    tree = quarrow.KDTree(data)
    q = np.zeros(2, dtype_)
    # A point at Euclidean distance 1.5 has squared distance 2.25.
    d, i = tree.query(q, k=3, r=2.5)
    assert i.tolist() == [0, 1, 3] and d[1] == 2.25
    d, i = tree.query(q, k=3, r=2.25)  # equal to the distance: not inside
    assert i.tolist() == [0, 3, 3]
    d, i = tree.query(q, k=3, r=1.5)
    assert i.tolist() == [0, 3, 3]
    d, i = tree.query(q, k=3, r=0.0)  # not even the point at distance 0
    assert i.tolist() == [3, 3, 3]
    for r in (-1.0, float("nan")):
        assert tree.query(q, k=2, r=r)[1].tolist() == [3, 3]
    d, i = tree.query(q, k=3, r=None)
    assert i.tolist() == [0, 1, 2]


def test_eps_keeps_results_inside_bounds(dtype):
    data = points(2000, 3, dtype, seed=31)
    x = points(100, 3, dtype, seed=32)
    tree = quarrow.KDTree(data)
    exact_d, _ = tree.query(x, k=5)
    approx_d, approx_i = tree.query(x, k=5, eps=0.5)
    truth = ((x[:, None, :].astype(np.float64) - data[None].astype(np.float64)) ** 2).sum(-1)
    np.testing.assert_allclose(
        np.take_along_axis(truth, approx_i.astype(np.int64), 1), approx_d, rtol=RTOL[dtype]
    )
    # (1 + eps)-approximate: the j-th distance is within (1 + eps) of exact.
    assert np.all(approx_d <= exact_d * 1.5 * (1 + RTOL[dtype]) + 1e-30)
    # eps beyond the float32 range becomes +inf and is accepted.
    tree.query(x, k=2, eps=1e300)


@pytest.mark.parametrize("rows", [None, 1, 3])
@pytest.mark.parametrize("k", [2**40, 2**61, 2**62, 2**64 - 1])
def test_huge_k_raises_memory_error(tree64, rows, k):
    tree, data = tree64
    x = data[0] if rows is None else data[:rows]
    with pytest.raises(MemoryError) as info:
        tree.query(x, k=k)
    # Ours or NumPy's, the message says what could not be allocated.
    assert "allocate" in str(info.value)
    assert tree.query(data[0], k=1)[1].tolist() == [0]


@pytest.mark.parametrize("k", [2**61, 2**62])
def test_huge_k_without_rows_gets_numpys_shape_error(tree64, k):
    # NumPy refuses the (0, k) result shape with its own ValueError.
    tree, data = tree64
    with pytest.raises(ValueError, match="array is too big"):
        tree.query(data[:0], k=k)
    d, i = tree.query(data[:0], k=2**20)
    assert d.shape == i.shape == (0, 2**20)


def test_duplicate_points_are_all_returned():
    data = np.zeros((30, 2))
    d, i = quarrow.KDTree(data, leaf_size=3).query(np.zeros(2), k=30)
    assert sorted(i.tolist()) == list(range(30)) and np.all(d == 0)


def test_nan_query_row_returns_no_neighbours(tree64):
    tree, _ = tree64
    d, i = tree.query(np.array([np.nan, 0.5, 0.5]), k=2)
    assert i.tolist() == [500, 500] and np.all(np.isinf(d))
