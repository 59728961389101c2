"""KDTree.query_radius against brute force and SciPy's cKDTree."""

import numpy as np
import pytest
from scipy.spatial import cKDTree

import quarrow
from conftest import DIMS, RTOL, brute_dists, points, run_python

RADIUS = {1: 0.02, 2: 0.01, 3: 0.02, 5: 0.1, 16: 1.0}


def check_rows(data, x, metric, r, idxs, dists, sorted_):
    truth = brute_dists(data, x, metric)
    dtype = data.dtype.type
    assert len(idxs) == len(dists) == len(x)
    for row, (ia, da) in enumerate(zip(idxs, dists)):
        assert ia.dtype == np.uint32 and da.dtype == dtype
        assert ia.ndim == 1 and len(ia) == len(da)
        assert len(set(ia.tolist())) == len(ia)
        np.testing.assert_allclose(truth[row, ia.astype(np.int64)], da, rtol=RTOL[dtype], atol=1e-30)
        assert np.all(da < dtype(r))
        # Every point clearly inside the radius is found.
        inside = set(np.nonzero(truth[row] < r * (1 - 1e-4))[0].tolist())
        assert inside <= set(ia.tolist())
        if sorted_:
            assert np.all(np.diff(da) >= 0)


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("sorted_", [True, False])
def test_radius_against_brute_force(metric, dtype, dim, sorted_):
    data = points(600, dim, dtype, seed=dim)
    x = points(40, dim, dtype, seed=50 + dim)
    r = RADIUS[dim] if metric != "l1" else np.sqrt(RADIUS[dim]) * dim / 2
    tree = quarrow.KDTree(data, leaf_size=6, metric=metric)
    idxs, dists = tree.query_radius(x, r, sorted=sorted_)
    assert type(idxs) is list and type(dists) is list
    check_rows(data, x, metric, r, idxs, dists, sorted_)


@pytest.mark.parametrize("dim", (2, 3, 5))
@pytest.mark.parametrize("metric_name, p", [("l2", 2), ("l1", 1)])
def test_radius_against_ckdtree(metric_name, p, dim):
    data = points(1000, dim, seed=dim)
    x = points(30, dim, seed=7 + dim)
    r = 0.2
    idxs, _ = quarrow.KDTree(data, metric=metric_name).query_radius(x, r**p)
    want = cKDTree(data).query_ball_point(x, r, p=p)
    for got, ref in zip(idxs, want):
        assert sorted(got.tolist()) == sorted(ref)


def test_sorted_and_unsorted_list_the_same_hits(tree64):
    tree, data = tree64
    x = data[:20]
    si, sd = tree.query_radius(x, 0.05, sorted=True)
    ui, ud = tree.query_radius(x, 0.05, sorted=False)
    for a, b, c, d in zip(si, sd, ui, ud):
        order = np.argsort(d, kind="stable")
        # Sorting is stable: equal distances keep their traversal order.
        np.testing.assert_array_equal(a, c[order])
        np.testing.assert_array_equal(b, d[order])


def test_strict_squared_radius():
    data = np.array([[0.0, 0.0], [1.5, 0.0], [3.0, 0.0]])
    tree = quarrow.KDTree(data)
    q = np.zeros(2)
    assert tree.query_radius(q, 2.5)[0][0].tolist() == [0, 1]
    assert tree.query_radius(q, 2.25)[0][0].tolist() == [0]
    assert tree.query_radius(q, 1.5)[0][0].tolist() == [0]
    for r in (0.0, -1.0, float("nan")):
        idxs, dists = tree.query_radius(q, r)
        assert len(idxs[0]) == 0 and len(dists[0]) == 0


def test_float32_radius_is_narrowed():
    tree = quarrow.KDTree(np.array([[0.0, 0.0], [1e18, 0.0]], np.float32))
    # 1e39 is beyond float32: +inf, so every point at a finite distance is a hit.
    idxs, _ = tree.query_radius(np.zeros(2, np.float32), 1e39)
    assert sorted(idxs[0].tolist()) == [0, 1]


@pytest.mark.parametrize(
    "shape, rows", [((3,), 1), ((1, 3), 1), ((5, 3), 5), ((0, 3), 0)]
)
@pytest.mark.parametrize("workers", (1, -1, 2))
def test_list_lengths(tree64, shape, rows, workers):
    tree, _ = tree64
    idxs, dists = tree.query_radius(np.full(shape, 0.5), 0.1, workers=workers)
    assert len(idxs) == len(dists) == rows


def test_empty_tree(dtype):
    tree = quarrow.KDTree(np.zeros((0, 2), dtype))
    idxs, dists = tree.query_radius(np.zeros((3, 2), dtype), 10.0)
    assert [len(a) for a in idxs + dists] == [0] * 6
    assert all(a.dtype == np.uint32 for a in idxs) and all(a.dtype == dtype for a in dists)


def test_workers_give_identical_results(metric, dtype):
    data = points(3000, 3, dtype, seed=41)
    x = points(800, 3, dtype, seed=42)
    tree = quarrow.KDTree(data, metric=metric)
    for sorted_ in (True, False):
        want = tree.query_radius(x, 0.01, sorted=sorted_, workers=1)
        for workers in (-1, 2, 3, 10**6):
            got = tree.query_radius(x, 0.01, sorted=sorted_, workers=workers)
            for g_list, w_list in zip(got, want):
                for g, w in zip(g_list, w_list):
                    np.testing.assert_array_equal(g, w)


def test_eps_returns_only_points_inside(tree64):
    tree, data = tree64
    idxs, dists = tree.query_radius(data[:50], 0.05, eps=2.0)
    for ia, da in zip(idxs, dists):
        assert np.all(da < 0.05)
    # NaN and negative eps are accepted as they are.
    tree.query_radius(data[:5], 0.05, eps=float("nan"))
    exact = tree.query_radius(data[:5], 0.05, eps=-0.5)
    for g, w in zip(exact[0], tree.query_radius(data[:5], 0.05)[0]):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("workers", [1, 2])
def test_running_out_of_memory_says_what(workers):
    # Under an address-space limit a radius that takes in every point runs out
    # of memory; the MemoryError names what could not be allocated.
    proc = run_python(
        f"""
        import resource
        import numpy as np
        import quarrow

        data = np.random.default_rng(0).random((100000, 2))
        tree = quarrow.KDTree(data, threads=1)
        tree.query_radius(data[:10], 0.001, workers={workers})  # pool made once
        with open("/proc/self/status") as status:
            vm = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        limit = vm + 256 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            tree.query_radius(data[:5000], 10.0, workers={workers})
        except MemoryError as e:
            print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "cannot allocate the points within r of 5000 query rows"
    assert proc.stderr == ""
