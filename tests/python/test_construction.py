"""KDTree construction: checks, metric names, build modes, getters."""

import numpy as np
import pytest

import quarrow
from conftest import points

P = np.zeros((4, 2))
METRIC_MSG = 'metric must be one of "l2", "l1", "l2_simple", "l2_fma" (got {})'
THREADS_MSG = "threads must be None or a positive integer <= 4294967295 (got {})"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(points=P, leaf_size=0), ValueError, "leaf_size must be >= 1"),
        (dict(points=P, metric="l3"), ValueError, METRIC_MSG.format('"l3"')),
        (dict(points=P, metric="L3"), ValueError, METRIC_MSG.format('"l3"')),
        (dict(points=P, metric=""), ValueError, METRIC_MSG.format('""')),
        (dict(points=P, metric=" l2"), ValueError, METRIC_MSG.format('" l2"')),
        (dict(points=P, metric="l2\n"), ValueError, METRIC_MSG.format('"l2\\n"')),
        (dict(points=P, metric='a"b\\c\t\r\0'), ValueError,
         METRIC_MSG.format('"a\\"b\\\\c\\t\\r\\0"')),
        (dict(points=P, metric="it's"), ValueError, METRIC_MSG.format('"it\'s"')),
        # U+0130 lowers to "i" + U+0307 (a combining mark, escaped).
        (dict(points=P, metric="L\u0130"), ValueError, METRIC_MSG.format('"li\\u{307}"')),
        # A final capital sigma lowers to a final sigma; printable text stays.
        (dict(points=P, metric="\u039f\u0394\u039f\u03a3"), ValueError,
         METRIC_MSG.format('"\u03bf\u03b4\u03bf\u03c2"')),
        (dict(points=P, metric="l2\u00a0\u200b\x7f"), ValueError,
         METRIC_MSG.format('"l2\\u{a0}\\u{200b}\\u{7f}"')),
        (dict(points=P, threads=0), ValueError, THREADS_MSG.format(0)),
        (dict(points=P, threads=-2), ValueError, THREADS_MSG.format(-2)),
        (dict(points=P, threads=False), ValueError, THREADS_MSG.format(0)),
        (dict(points=P, threads=4294967296), ValueError, THREADS_MSG.format(4294967296)),
        (dict(points=None), ValueError, "points must be 2-D (n, d), got 0-D"),
        (dict(points=np.zeros(5)), ValueError, "points must be 2-D (n, d), got 1-D"),
        (dict(points=np.zeros((2, 2, 2))), ValueError, "points must be 2-D (n, d), got 3-D"),
        (dict(points="abc"), ValueError, "points must be 2-D (n, d), got 0-D"),
        (dict(points=np.zeros((5, 0))), ValueError, "points must have dim >= 1"),
        (dict(points=np.zeros((5, 2), np.int64)), TypeError,
         "points dtype must be float32 or float64"),
        (dict(points=np.zeros((5, 2), np.float16)), TypeError,
         "points dtype must be float32 or float64"),
        (dict(points=np.zeros((5, 2), ">f8")), TypeError,
         "points dtype must be float32 or float64"),
        (dict(points=[[1, 2], [3, 4]]), TypeError, "points dtype must be float32 or float64"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        quarrow.KDTree(**kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "given, canonical",
    [("l2", "l2"), ("L2", "l2"), ("L1", "l1"), ("L2_Simple", "l2_simple"), ("L2_FMA", "l2_fma")],
)
def test_metric_names(given, canonical):
    tree = quarrow.KDTree(points(20, 2), metric=given)
    assert tree.metric == canonical


def test_getters(dtype):
    data = points(37, 5, dtype)
    tree = quarrow.KDTree(data, leaf_size=3, metric="l1")
    assert (tree.n, tree.dim, tree.leaf_size, tree.metric) == (37, 5, 3, "l1")
    assert tree.dtype == np.dtype(dtype).name == tree.data.dtype.name
    assert tree.data.shape == (tree.n, tree.dim)
    assert type(tree.n) is int and type(tree.dtype) is str


def test_defaults():
    tree = quarrow.KDTree(points(5, 2))
    assert (tree.leaf_size, tree.metric) == (10, "l2")
    assert quarrow.KDTree(points(5, 2), threads=None).n == 5


@pytest.mark.parametrize("threads", [1, True, None, 2, 4, 10**6, 4294967295])
def test_build_modes_give_the_same_tree(threads):
    # Large enough for the parallel builder to split.
    data = points(20000, 3, seed=11)
    q = points(200, 3, seed=12)
    reference = quarrow.KDTree(data, leaf_size=8, threads=1)
    tree = quarrow.KDTree(data, leaf_size=8, threads=threads)
    for g, w in zip(tree.query(q, k=5), reference.query(q, k=5)):
        np.testing.assert_array_equal(g, w)
    lo, hi = np.full(3, 0.2), np.full(3, 0.5)
    np.testing.assert_array_equal(tree.query_box(lo, hi), reference.query_box(lo, hi))


@pytest.mark.parametrize("threads", [1, None, 3])
def test_empty_tree_in_every_mode(threads):
    tree = quarrow.KDTree(np.zeros((0, 7), np.float32), threads=threads)
    assert (tree.n, tree.dim, tree.dtype) == (0, 7, "float32")


def test_huge_dimension_without_points():
    tree = quarrow.KDTree(np.zeros((0, 2**40)))
    assert (tree.n, tree.dim) == (0, 2**40)
