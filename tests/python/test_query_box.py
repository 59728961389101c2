"""KDTree.query_box: the inclusive box search."""

import numpy as np
import pytest

import quarrow
from conftest import DIMS, points


def inside(data, lo, hi):
    return set(np.nonzero(np.all((lo <= data) & (data <= hi), axis=1))[0].tolist())


@pytest.mark.parametrize("dim", DIMS)
def test_box_against_brute_force(metric, dtype, dim):
    data = points(900, dim, dtype, seed=dim)
    tree = quarrow.KDTree(data, leaf_size=5, metric=metric)
    rng = np.random.default_rng(dim)
    for _ in range(20):
        a, b = rng.random((2, dim)).astype(dtype)
        lo, hi = np.minimum(a, b), np.maximum(a, b)
        got = tree.query_box(lo, hi)
        assert got.dtype == np.uint32 and got.ndim == 1
        assert len(set(got.tolist())) == len(got)
        assert set(got.tolist()) == inside(data, lo, hi)


def test_full_box_lists_every_point_once_in_traversal_order():
    data = points(2000, 2, seed=3)
    tree = quarrow.KDTree(data, leaf_size=4)
    got = tree.query_box(np.zeros(2), np.ones(2))
    assert sorted(got.tolist()) == list(range(2000))
    assert not np.all(np.diff(got.astype(np.int64)) > 0)
    # The order is a property of the tree, the same on every call.
    np.testing.assert_array_equal(got, tree.query_box(np.zeros(2), np.ones(2)))


def test_box_is_inclusive():
    data = np.array([[0.0, 0.0], [1.0, 1.0], [0.5, 1.0], [1.0, 0.5], [1.0, 1.0 + 1e-12]])
    tree = quarrow.KDTree(data, leaf_size=1)
    assert sorted(tree.query_box(np.zeros(2), np.ones(2)).tolist()) == [0, 1, 2, 3]
    assert sorted(tree.query_box(np.ones(2), np.ones(2)).tolist()) == [1]
    # lo above hi in one dimension: nothing.
    assert tree.query_box(np.array([1.0, 0.0]), np.array([0.0, 1.0])).tolist() == []


def test_nan_bounds_and_coordinates():
    data = points(200, 2, seed=8)
    big = quarrow.KDTree(data, leaf_size=4)
    one_leaf = quarrow.KDTree(data, leaf_size=1000)
    lo, hi = np.array([np.nan, 0.25]), np.array([np.nan, 0.75])
    # In a leaf a NaN bound excludes nothing: only dimension 1 is tested.
    want = set(np.nonzero((data[:, 1] >= 0.25) & (data[:, 1] <= 0.75))[0].tolist())
    assert set(one_leaf.query_box(lo, hi).tolist()) == want
    # Inner nodes splitting on dimension 0 enter neither child.
    assert set(big.query_box(lo, hi).tolist()) < want
    # A NaN coordinate never excludes its point.
    odd = data.copy()
    odd[0, 0] = np.nan
    tree = quarrow.KDTree(odd, leaf_size=1000)
    assert 0 in tree.query_box(np.array([0.9, 0.0]), np.array([1.0, 1.0])).tolist()


def test_empty_tree(dtype):
    tree = quarrow.KDTree(np.zeros((0, 3), dtype))
    got = tree.query_box(np.zeros(3, dtype), np.ones(3, dtype))
    assert got.dtype == np.uint32 and got.shape == (0,)
    with pytest.raises(ValueError, match=r"^lo has dim 2, tree has dim 3$"):
        tree.query_box(np.zeros(2, dtype), np.ones(2, dtype))


def test_python_lists(dtype):
    tree = quarrow.KDTree(np.array([[0.5, 0.5]], dtype))
    if dtype is np.float64:
        assert tree.query_box([0.0, 0.0], [1.0, 1.0]).tolist() == [0]
    else:
        with pytest.raises(TypeError, match=r"^array dtype does not match the tree's dtype \(f32\)$"):
            tree.query_box([0.0, 0.0], [1.0, 1.0])
    with pytest.raises(TypeError, match="dtype does not match"):
        tree.query_box([0, 0], [1, 1])


class NotAnArray:
    def __array__(self, *args, **kwargs):
        raise LookupError("cannot convert")


Z = np.zeros(2)
BOX_ERRORS = [
    ((np.zeros((1, 2)), Z), ValueError, "lo must be 1-D (d,), got 2-D"),
    ((np.float64(0.0), Z), ValueError, "lo must be 1-D (d,), got 0-D"),
    ((Z, np.zeros((2, 2))), ValueError, "hi must be 1-D (d,), got 2-D"),
    ((np.zeros((1, 2)), np.zeros((2, 2))), ValueError, "lo must be 1-D (d,), got 2-D"),
    ((np.zeros(2, np.float32), Z), TypeError, "array dtype does not match the tree's dtype (f64)"),
    ((Z, np.zeros(2, ">f8")), TypeError, "array dtype does not match the tree's dtype (f64)"),
    ((np.zeros(3), Z), ValueError, "lo has dim 3, tree has dim 2"),
    ((Z, np.zeros(1)), ValueError, "hi has dim 1, tree has dim 2"),
    ((np.zeros(1), np.zeros(3)), ValueError, "lo has dim 1, tree has dim 2"),
    # Both conversions come before any check.
    ((np.zeros((2, 2)), NotAnArray()), LookupError, "cannot convert"),
]


@pytest.mark.parametrize("args, exc, message", BOX_ERRORS)
def test_box_errors(args, exc, message):
    tree = quarrow.KDTree(points(10, 2))
    with pytest.raises(exc) as info:
        tree.query_box(*args)
    assert type(info.value) is exc
    assert str(info.value) == message
