"""Exact results where floating point decides: far bounds near the top of the
range, and distances that differ from a radius or from each other in the last
bit."""

import numpy as np
import pytest

import quarrow


def exhaustive(tree, q, n):
    """Every point ascending by the kernel's own distances, ties in the order the
    search meets them. With k = n the bound stays at the largest finite value
    until the last point is taken, so no cell is pruned."""
    d, i = tree.query(q, k=n)
    assert np.all(i < n)
    return d, i


def top_of_range_case(layout, metric, dtype, dim):
    """Points and a query for which a far test replaces one large term by a
    larger one: their sum is past the largest value, the bound and every
    distance are not."""
    top = float(np.finfo(dtype).max)
    data = np.zeros((4, dim), dtype)
    q = np.zeros(dim, dtype)
    if layout == "straddle":  # the query between points near the top
        data[:, 0] = np.array([-1.0, 1.0, 1.2, 1.3]) * np.sqrt(0.94 * top / 1.69)
    else:  # the query far below points close together
        h = 0.6 * top if metric == "l1" else np.sqrt(0.6 * top)
        data[:, 0] = np.arange(4) * (h / 100)
        q[0] = -h
    return data, q


# "straddle" applies to the squared kinds only: for "l1" the points themselves
# would have to lie past half the range.
TOP_OF_RANGE = [("straddle", m) for m in ("l2", "l2_simple", "l2_fma")] + [
    ("below", m) for m in ("l2", "l1", "l2_simple", "l2_fma")
]


@pytest.mark.parametrize("dim", (1, 3))
@pytest.mark.parametrize("layout, metric_", TOP_OF_RANGE)
def test_far_bound_near_the_top_of_the_range(layout, metric_, dtype, dim):
    data, q = top_of_range_case(layout, metric_, dtype, dim)
    diff = q[0] - data[:, 0]
    want = np.abs(diff) if metric_ == "l1" else diff * diff
    assert np.all(np.isfinite(want))
    tree = quarrow.KDTree(data, leaf_size=1, metric=metric_, threads=1)

    d, i = tree.query(q, k=4)
    assert sorted(i.tolist()) == [0, 1, 2, 3]
    np.testing.assert_array_equal(d, want[i.astype(np.int64)])
    (hits,), (hit_d,) = tree.query_radius(q, float(np.finfo(dtype).max))
    np.testing.assert_array_equal(hits, i)
    np.testing.assert_array_equal(hit_d, d)


# Two copies of one point and a query: each row once missed the second copy at
# a radius one ulp above their distance.
COPIES = [
    (np.float64, "l2", [0.994, 0.26, 0.987], [0.431, 0.843, 0.357]),
    (np.float64, "l1", [0.161, 0.442, 0.439], [0.632, 0.381, 0.676]),
    (np.float64, "l2_fma", [0.228, 0.772, 0.705], [0.864, 0.146, 0.862]),
    (np.float32, "l2", [0.216, 0.415, 0.463], [0.885, 0.317, 0.021]),
    (np.float32, "l1", [0.962, 0.725, 0.541], [0.277, 0.161, 0.970]),
    (np.float32, "l2_fma", [0.674, 0.161, 0.587], [0.933, 0.909, 0.849]),
]


@pytest.mark.parametrize("dtype_, metric_, x, q", COPIES)
def test_copies_one_ulp_inside_the_radius(dtype_, metric_, x, q):
    tree = quarrow.KDTree(np.array([x, x], dtype_), leaf_size=1, metric=metric_, threads=1)
    q = np.array(q, dtype_)
    d, _ = exhaustive(tree, q, 2)
    assert d[0] == d[1]
    r = float(np.nextafter(d[0], dtype_(np.inf)))
    (hits,), _ = tree.query_radius(q, r)
    assert sorted(hits.tolist()) == [0, 1]
    _, i = tree.query(q, k=2, r=r)
    assert sorted(i.tolist()) == [0, 1]


def test_float32_l1_nearest_at_the_last_bit():
    # Point 0 lies one ulp farther than points 1 and 2.
    data = np.array(
        [
            [0.48200005292892456, 0.06300006061792374, 0.6760000586509705],
            [0.481999933719635, 0.06300000101327896, 0.6759999394416809],
            [0.4819999933242798, 0.06300000101327896, 0.6759999394416809],
        ],
        np.float32,
    )
    q = np.array([0.6510000228881836, 0.8259999752044678, 0.10300000011920929], np.float32)
    tree = quarrow.KDTree(data, leaf_size=1, metric="l1", threads=1)
    all_d, all_i = exhaustive(tree, q, 3)
    d, i = tree.query(q, k=1)
    assert (d[0], i[0]) == (all_d[0], all_i[0])
    assert all_d[0] < all_d[2]


def last_bit_points(rng, n, dim, dtype):
    """Copies of up to three points, or one point with each coordinate moved by
    up to three ulps."""
    if rng.random() < 0.5:
        base = rng.random((3, dim)).astype(dtype)
        return base[rng.integers(3, size=n)]
    moved = np.tile(rng.random(dim).astype(dtype), (n, 1))
    for _ in range(3):
        step = rng.integers(-1, 2, size=(n, dim))
        moved = np.where(step != 0, np.nextafter(moved, step.astype(dtype)), moved)
    return moved.astype(dtype)


@pytest.mark.parametrize("dim", (1, 2, 3, 5, 9, 17, 33))
def test_equals_a_scan_of_every_point(metric, dtype, dim):
    rng = np.random.default_rng(dim)
    for _ in range(12):
        n = int(rng.integers(2, 12))
        data = last_bit_points(rng, n, dim, dtype)
        tree = quarrow.KDTree(data, leaf_size=int(rng.integers(1, 3)), metric=metric, threads=1)
        queries = np.concatenate([rng.random((3, dim)).astype(dtype), data[:1]])
        for q in queries:
            all_d, all_i = exhaustive(tree, q, n)
            for k in range(1, n):
                d, i = tree.query(q, k=k)
                np.testing.assert_array_equal(i, all_i[:k])
                np.testing.assert_array_equal(d, all_d[:k])
            for r in np.unique(np.nextafter(all_d, dtype(np.inf))):
                inside = all_d < r
                (hits,), (hit_d,) = tree.query_radius(q, float(r))
                np.testing.assert_array_equal(hits, all_i[inside])
                np.testing.assert_array_equal(hit_d, all_d[inside])
                _, i = tree.query(q, k=n, r=float(r))
                np.testing.assert_array_equal(i[: inside.sum()], all_i[inside])
                assert np.all(i[inside.sum() :] == n)
            # eps > 0: the j-th distance within (1 + eps) of the exact one.
            d, _ = tree.query(q, k=n - 1, eps=0.5)
            assert np.all(d <= all_d[: n - 1] * dtype(1.5) * (1 + 4 * np.finfo(dtype).eps))


# ---- searches that nothing bounds: a k-nearest set still filling, r = inf,
# a radius of inf. No eps may prune them, however large, and neither may the
# overflow of (1 + eps) times a lower bound near the top of the range.

UNBOUNDED_EPS = (0.5, 1e300, np.inf, -np.inf)


def overflow_edge_points(rng, n, dim, dtype, metric):
    """Points whose distances from the origin spread up to the top of the
    range, and from one another past it (infinite); a quarter close to the
    origin."""
    top = float(np.finfo(dtype).max)
    scale = top / dim if metric == "l1" else np.sqrt(top / dim)
    data = rng.uniform(-1, 1, (n, dim)) * scale
    data[: n // 4] *= 1e-3
    return data.astype(dtype)


def edge_tree(kind, data, metric, leaf_size):
    if kind == "KDTree":
        return quarrow.KDTree(data, leaf_size=leaf_size, metric=metric, threads=1)
    # Batches of several sizes fill several sub-trees, which one result set
    # per row crosses; two removals put the live-point filter in the path.
    tree = quarrow.DynamicKDTree(
        data.shape[1], dtype=data.dtype.name, leaf_size=leaf_size, metric=metric
    )
    for part in np.split(data, [1, 4, 11, 40]):
        tree.add_points(part)
    tree.remove_point(2)
    tree.remove_point(len(data) - 1)
    return tree


@pytest.mark.parametrize("kind", ("KDTree", "DynamicKDTree"))
@pytest.mark.parametrize("metric_", ("l2", "l1"))
@pytest.mark.parametrize("dim, leaf_size", [(1, 1), (3, 1), (3, 8)])
def test_unbounded_searches_find_every_point_at_a_finite_distance(kind, metric_, dtype, dim, leaf_size):
    rng = np.random.default_rng(dim * 10 + leaf_size)
    data = overflow_edge_points(rng, 120, dim, dtype, metric_)
    tree = edge_tree(kind, data, metric_, leaf_size)
    n = len(data)
    queries = np.concatenate([np.zeros((1, dim), dtype), data[[5, 60, 100]]])
    for q in queries:
        # With eps = 0 no finite lower bound is pruned: every live point at a
        # finite distance, ascending.
        all_d, all_i = tree.query(q, k=n)
        f = int(np.isfinite(all_d).sum())
        assert f > 0
        truth = dict(zip(all_i[:f].tolist(), all_d[:f].tolist()))
        for eps in UNBOUNDED_EPS:
            for r in (None, np.inf):
                for k in (1, f // 2, f, n + 3):
                    d, i = tree.query(q, k=k, r=r, eps=eps)
                    got = min(k, f)
                    found = i[:got].tolist()
                    assert len(set(found)) == got and set(found) <= truth.keys(), (eps, r, k)
                    assert d[:got].tolist() == [truth[p] for p in found]
                    assert np.all(i[got:] == n) and np.all(np.isinf(d[got:]))
            (hits,), (hit_d,) = tree.query_radius(q, np.inf, eps=eps)
            np.testing.assert_array_equal(hits, all_i[:f])
            np.testing.assert_array_equal(hit_d, all_d[:f])


@pytest.mark.parametrize("kind", ("KDTree", "DynamicKDTree"))
def test_unbounded_search_keeps_the_far_point_of_a_two_point_tree(kind, dtype):
    # The far point's squared distance is finite but (1 + eps) times it is not.
    far = 1.2e154 if dtype == np.float64 else 1.5e19
    data = np.array([[0.0], [far]], dtype)
    if kind == "KDTree":
        tree = quarrow.KDTree(data, leaf_size=1)
    else:
        tree = quarrow.DynamicKDTree(1, dtype=data.dtype.name, leaf_size=1)
        tree.add_points(data)
    q = np.zeros(1, dtype)
    want = (q[0] - data[1, 0]) ** 2
    assert np.isfinite(want)
    for eps in (0.5, np.inf):
        for r in (None, np.inf):
            d, i = tree.query(q, k=2, eps=eps, r=r)
            assert i.tolist() == [0, 1] and d.tolist() == [0, want]
        (hits,), _ = tree.query_radius(q, np.inf, eps=eps)
        assert hits.tolist() == [0, 1]
    # A NaN eps still enters no far child, and a full set's k-th distance
    # still bounds the search: only the near point.
    d, i = tree.query(q, k=2, eps=np.nan)
    assert i.tolist() == [0, 2]
    d, i = tree.query(q, k=1, eps=np.inf)
    assert i.tolist() == [0]
