"""DynamicKDTree.query and query_radius over the live points, against NumPy
brute force and against a static KDTree on the same live points."""

import numpy as np
import pytest

import quarrow
from conftest import RTOL, brute_dists, points

DYN_METRICS = ("l2", "l1", "l2_simple")
Dyn = quarrow.DynamicKDTree


class Model:
    """What the tree should hold: every row ever added and which are live."""

    def __init__(self, dim, dtype):
        self.data = np.zeros((0, dim), dtype)
        self.live = np.zeros(0, bool)

    def add(self, rows):
        rows = np.atleast_2d(rows)
        start = len(self.data)
        self.data = np.vstack([self.data, rows])
        self.live = np.concatenate([self.live, np.ones(len(rows), bool)])
        return start, len(self.data)

    def remove(self, idx):
        if idx < len(self.live) and self.live[idx]:
            self.live[idx] = False
            return True
        return False


def check_knn(model, metric, x, d, i, k, r=None):
    """Each row lists its k nearest live points (strictly inside r when
    given), ascending, then (n_total, inf)."""
    n_total = len(model.data)
    rtol = RTOL[model.data.dtype.type]
    truth = brute_dists(model.data, x, metric)
    truth[:, ~model.live] = np.inf
    for row in range(len(x)):
        want = np.sort(truth[row])
        want = want[np.isfinite(want)]
        if r is not None:
            want = want[want < r]
        want = want[:k]
        found = len(want)
        np.testing.assert_allclose(d[row, :found], want, rtol=rtol, atol=1e-30)
        got = i[row, :found].astype(np.int64)
        assert len(set(got.tolist())) == found
        assert model.live[got].all()
        np.testing.assert_allclose(truth[row, got], d[row, :found], rtol=rtol, atol=1e-30)
        assert np.all(np.diff(d[row, :found]) >= 0)
        assert np.all(i[row, found:] == n_total) and np.all(np.isinf(d[row, found:]))


def check_radius(model, metric, x, r, idxs, dists, sorted_):
    """Every live point strictly inside r, and nothing else (up to rounding
    of the dataset's dtype at the boundary)."""
    rtol = RTOL[model.data.dtype.type]
    truth = brute_dists(model.data, x, metric)
    for row in range(len(x)):
        got = idxs[row].astype(np.int64)
        assert idxs[row].dtype == np.uint32 and dists[row].dtype == model.data.dtype
        assert len(set(got.tolist())) == len(got)
        assert model.live[got].all()
        np.testing.assert_allclose(truth[row, got], dists[row], rtol=rtol, atol=1e-30)
        assert np.all(dists[row] < r)
        sure = np.flatnonzero(model.live & (truth[row] < r * (1 - 4 * rtol)))
        assert set(sure.tolist()) <= set(got.tolist())
        if sorted_:
            assert np.all(np.diff(dists[row]) >= 0)


def radius_for(metric, dim):
    r = {1: 0.003, 2: 0.01, 3: 0.03, 5: 0.12}[dim]
    return np.sqrt(r) * dim / 2 if metric == "l1" else r


@pytest.mark.parametrize("leaf_size", [1, 10])
@pytest.mark.parametrize("dim", [1, 2, 3, 5])
@pytest.mark.parametrize("metric", DYN_METRICS)
def test_random_sequences_against_brute_force(metric, dtype, dim, leaf_size):
    rng = np.random.default_rng([dim, leaf_size, DYN_METRICS.index(metric)])
    tree = Dyn(dim, dtype=np.dtype(dtype).name, leaf_size=leaf_size, metric=metric)
    model = Model(dim, dtype)
    x = rng.random((25, dim)).astype(dtype)
    r = radius_for(metric, dim)
    for step in range(24):
        action = rng.integers(0, 4)
        if action == 0:  # single points, as (d,) rows
            for _ in range(rng.integers(1, 6)):
                row = rng.random(dim).astype(dtype)
                assert tree.add_points(row) == model.add(row)
        elif action == 1:  # a batch
            rows = rng.random((rng.integers(0, 70), dim)).astype(dtype)
            assert tree.add_points(rows) == model.add(rows)
        else:  # removals: live, already removed, never added
            for idx in rng.integers(0, len(model.data) + 3, size=rng.integers(1, 8)):
                assert tree.remove_point(int(idx)) is model.remove(int(idx))
        assert (tree.n_total, tree.n_active, tree.removed_len) == (
            len(model.data), int(model.live.sum()), int((~model.live).sum()))
        if step % 3 == 2:
            k = int(rng.choice([1, 4, 9]))
            d, i = tree.query(x, k=k)
            check_knn(model, metric, x, d, i, k)
            d, i = tree.query(x, k=5, r=r)
            check_knn(model, metric, x, d, i, 5, r=r)
            sorted_ = bool(step % 2)
            idxs, dists = tree.query_radius(x, r, sorted=sorted_)
            check_radius(model, metric, x, r, idxs, dists, sorted_)


@pytest.mark.parametrize("metric", DYN_METRICS)
@pytest.mark.parametrize("dim", [2, 3, 4])
def test_same_answers_as_a_static_tree_on_the_live_points(metric, dtype, dim):
    # Same kernels, same scalar type: distances are equal bit for bit, and
    # the indices are equal wherever the distances do not tie.
    data = points(3000, dim, dtype, seed=dim)
    tree = Dyn(dim, dtype=np.dtype(dtype).name, metric=metric, leaf_size=4)
    for start in range(0, 3000, 700):
        tree.add_points(data[start:start + 700])
    removed = np.random.default_rng(dim).choice(3000, 300, replace=False)
    for idx in removed:
        tree.remove_point(int(idx))
    live = np.setdiff1d(np.arange(3000), removed)
    static = quarrow.KDTree(data[live], leaf_size=4, metric=metric)
    x = points(200, dim, dtype, seed=50 + dim)
    d, i = tree.query(x, k=7)
    sd, si = static.query(x, k=7)
    np.testing.assert_array_equal(d, sd)
    unique = np.ones_like(d, bool)
    unique[:, 1:] &= d[:, 1:] != d[:, :-1]
    unique[:, :-1] &= d[:, :-1] != d[:, 1:]
    np.testing.assert_array_equal(i[unique], live[si[unique]])
    r = float(np.median(d[:, 3]))
    idxs, dists = tree.query_radius(x, r)
    sidxs, sdists = static.query_radius(x, r)
    for a, b, c, e in zip(idxs, dists, sidxs, sdists):
        np.testing.assert_array_equal(b, e)
        assert sorted(a.tolist()) == sorted(live[c].tolist())


def test_ties_across_slots_prefer_the_lower_slot():
    # Points 0..3 fill slot 2; point 4, a copy of point 0, sits in slot 0,
    # which every search visits first.
    data = points(4, 2, np.float64, seed=3)
    tree = Dyn(2, dtype="float64", leaf_size=1)
    tree.add_points(data)
    tree.add_points(data[0])
    d, i = tree.query(data[0], k=2)
    assert i.tolist() == [4, 0] and d.tolist() == [0.0, 0.0]
    assert tree.query(data[0], k=1)[1].tolist() == [4]
    for sorted_ in (True, False):
        idxs, dists = tree.query_radius(data[0], 1e-9, sorted=sorted_)
        assert idxs[0].tolist() == [4, 0]
    tree.remove_point(4)
    assert tree.query(data[0], k=1)[1].tolist() == [0]


def test_unsorted_radius_lists_slots_in_order():
    # With one leaf per slot, the unsorted order shows the slots: slot 0
    # holds [10], slot 1 [8, 9] and slot 3 the first eight points in merge
    # order (slot 0 [6], slot 1 [4, 5], slot 2 [2, 0, 1, 3], then point 7).
    data = points(11, 2, np.float64, seed=8)
    tree = Dyn(2, dtype="float64", leaf_size=16)
    tree.add_points(data[:8])
    tree.add_points(data[8:10])
    tree.add_points(data[10])
    idxs, dists = tree.query_radius(np.full(2, 0.5), 10.0, sorted=False)
    assert idxs[0].tolist() == [10, 8, 9, 6, 4, 5, 2, 0, 1, 3, 7]
    by_distance = tree.query_radius(np.full(2, 0.5), 10.0)[0][0]
    assert by_distance.tolist() == idxs[0][np.argsort(dists[0], kind="stable")].tolist()


def test_empty_and_fully_removed_forests(dtype):
    tree = Dyn(3, dtype=np.dtype(dtype).name)
    x = points(2, 3, dtype)
    d, i = tree.query(x, k=3)
    assert i.tolist() == [[0] * 3] * 2 and np.all(np.isinf(d)) and d.dtype == dtype
    idxs, dists = tree.query_radius(x, 1.0)
    assert [a.tolist() for a in idxs] == [[], []] and dists[0].dtype == dtype
    tree.add_points(points(5, 3, dtype))
    for idx in range(5):
        tree.remove_point(idx)
    d, i = tree.query(x, k=2)
    assert np.all(i == 5) and np.all(np.isinf(d))
    assert all(len(a) == 0 for a in tree.query_radius(x, 10.0)[0])


def test_removed_point_never_returned_even_at_distance_zero():
    data = points(50, 3, np.float32, seed=2)
    tree = Dyn(3)
    tree.add_points(data)
    tree.remove_point(17)
    d, i = tree.query(data[17], k=3)
    assert 17 not in i.tolist() and d[0] > 0
    assert 17 not in tree.query_radius(data[17], 1.0)[0][0].tolist()
    d, i = tree.query(data[17], k=60)
    assert i.tolist()[49:] == [50] * 11  # prefill counts the removed row


@pytest.mark.parametrize(
    "shape, k, out_shape",
    [((3,), 1, (1,)), ((3,), 4, (4,)), ((1, 3), 4, (1, 4)), ((6, 3), 1, (6, 1)), ((0, 3), 2, (0, 2))],
)
@pytest.mark.parametrize("workers", [1, -1, 3])
def test_result_shapes(shape, k, out_shape, workers):
    tree = Dyn(3)
    tree.add_points(points(20, 3, np.float32))
    d, i = tree.query(np.full(shape, 0.5, np.float32), k=k, workers=workers)
    assert d.shape == i.shape == out_shape
    idxs, dists = tree.query_radius(np.full(shape, 0.5, np.float32), 0.1, workers=workers)
    assert len(idxs) == len(dists) == (1 if len(shape) == 1 else shape[0])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda t: t.query(np.zeros((2, 2), np.float32)), ValueError, "x has dim 2, tree has dim 3"),
        (lambda t: t.query(np.zeros(0, np.float32)), ValueError, "x has dim 0, tree has dim 3"),
        (lambda t: t.query_radius(np.zeros(4, np.float32), 1.0), ValueError,
         "x has dim 4, tree has dim 3"),
        (lambda t: t.query([0.0, 0.0, 0.0]), TypeError,
         "array dtype does not match the tree's dtype (f32)"),
        (lambda t: t.query_radius([[0.0, 0.0, 0.0]], 1.0), TypeError,
         "array dtype does not match the tree's dtype (f32)"),
        (lambda t: t.query(np.zeros((1, 1, 3), np.float32)), ValueError,
         "expected a 1-D or 2-D array, got 3-D"),
        (lambda t: t.query(1.5), ValueError, "expected a 1-D or 2-D array, got 0-D"),
        (lambda t: t.query(object(), k=0, workers=0), ValueError, "k must be >= 1"),
        (lambda t: t.query(object(), workers=-2), ValueError,
         "workers must be -1 or >= 1 (got -2)"),
        (lambda t: t.query_radius(object(), 1.0, workers=0), ValueError,
         "workers must be -1 or >= 1 (got 0)"),
        (lambda t: t.query_radius(np.zeros(3, np.float32), 1.0, sorted=1), TypeError,
         "'int' object is not an instance of 'bool'"),
        (lambda t: t.query_radius(np.zeros(3, np.float32), None), TypeError, None),
        (lambda t: t.query(np.zeros(3, np.float32), k=-1), OverflowError, None),
    ],
)
def test_query_refusals(call, exc, message):
    tree = Dyn(3)
    tree.add_points(points(10, 3, np.float32))
    tree.remove_point(3)
    with pytest.raises(exc) as info:
        call(tree)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert (tree.n_total, tree.n_active, tree.removed_len) == (10, 9, 1)


def test_radius_edges():
    tree = Dyn(2, dtype="float64")
    tree.add_points(np.array([[0.0, 0.0], [1.5, 0.0]]))
    x = np.zeros(2)
    assert tree.query_radius(x, 0.0)[0][0].tolist() == []  # strict: not even distance 0
    assert tree.query_radius(x, 2.25)[0][0].tolist() == [0]  # squared: 1.5**2 is not inside
    assert tree.query_radius(x, 2.5)[0][0].tolist() == [0, 1]
    assert tree.query(x, k=2, r=2.25)[1].tolist() == [0, 2]
    # A float32 forest rounds r to float32 first: 1 + 1e-10 becomes 1.0.
    unit = np.array([[1.0, 0.0]])
    for dtype, want in (("float64", [0]), ("float32", [])):
        near = Dyn(2, dtype=dtype)
        near.add_points(unit.astype(dtype))
        got = near.query_radius(np.zeros(2, dtype), 1.0 + 1e-10)[0][0]
        assert got.tolist() == want


@pytest.mark.parametrize("metric", DYN_METRICS)
def test_workers_give_identical_results(metric, dtype):
    data = points(4000, 3, dtype, seed=21)
    tree = Dyn(3, dtype=np.dtype(dtype).name, metric=metric)
    tree.add_points(data[:2500])
    for idx in range(0, 2500, 5):
        tree.remove_point(idx)
    for row in data[2500:2600]:
        tree.add_points(row)
    tree.add_points(data[2600:])
    x = points(900, 3, dtype, seed=22)
    want = tree.query(x, k=6)
    want_r = tree.query_radius(x, 0.004, sorted=False)
    for workers in (-1, 4):
        for a, b in zip(tree.query(x, k=6, workers=workers), want):
            np.testing.assert_array_equal(a, b)
        got_r = tree.query_radius(x, 0.004, sorted=False, workers=workers)
        for got_list, want_list in zip(got_r, want_r):
            for a, b in zip(got_list, want_list):
                np.testing.assert_array_equal(a, b)
