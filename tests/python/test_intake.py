"""Array intake: exact dtypes, any strides, shapes; `data` and result arrays."""

import numpy as np
import pytest

import quarrow
from conftest import points


def unaligned(a):
    """A copy of a whose data pointer is not aligned for its dtype."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


class Sub(np.ndarray):
    pass


# Layouts that must be read in logical row-major order: (name, make(c_array)).
LAYOUTS = [
    ("c", lambda a: a),
    ("fortran", lambda a: np.asfortranarray(a)),
    ("reversed_rows", lambda a: a[::-1].copy()[::-1]),
    ("reversed_cols", lambda a: a[:, ::-1].copy()[:, ::-1]),
    ("every_second_column", lambda a: np.repeat(a, 2, axis=1)[:, ::2]),
    ("every_third_row", lambda a: np.repeat(a, 3, axis=0)[::3]),
    ("transposed_view", lambda a: a.T.copy().T),
    ("unaligned", unaligned),
    ("subclass", lambda a: a.view(Sub)),
]


@pytest.mark.parametrize("name, make", LAYOUTS, ids=[n for n, _ in LAYOUTS])
def test_layouts_read_in_row_major_order(dtype, name, make):
    base = points(64, 3, dtype, seed=5)
    arr = make(base)
    np.testing.assert_array_equal(arr, base)
    tree = quarrow.KDTree(arr, leaf_size=4)
    reference = quarrow.KDTree(base, leaf_size=4)
    np.testing.assert_array_equal(tree.data, base)
    assert tree.dtype == np.dtype(dtype).name
    q = make(points(16, 3, dtype, seed=6))
    got = tree.query(q, k=4)
    want = reference.query(np.ascontiguousarray(q), k=4)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    # The same layouts as a single (d,) query row.
    row = make(base[:1])[0]
    np.testing.assert_array_equal(tree.query(row, k=2)[1], reference.query(base[0], k=2)[1])


def test_one_d_strided_and_reversed_rows(tree64):
    tree, data = tree64
    base = data[7]
    want = tree.query(base, k=3)
    for row in (base[::-1].copy()[::-1], np.repeat(base, 2)[::2], unaligned(base)):
        for g, w in zip(tree.query(row, k=3), want):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize(
    "x, exc, message",
    [
        (np.zeros(2, np.float32), TypeError, "array dtype does not match the tree's dtype (f64)"),
        (np.zeros(2, ">f8"), TypeError, "array dtype does not match the tree's dtype (f64)"),
        (np.zeros(2, np.int64), TypeError, "array dtype does not match the tree's dtype (f64)"),
        ([1, 2, 3], TypeError, "array dtype does not match the tree's dtype (f64)"),
        (np.float64(1.0), ValueError, "expected a 1-D or 2-D array, got 0-D"),
        (1.5, ValueError, "expected a 1-D or 2-D array, got 0-D"),
        (np.zeros((1, 1, 3)), ValueError, "expected a 1-D or 2-D array, got 3-D"),
        (np.zeros(0), ValueError, "x has dim 0, tree has dim 3"),
        (np.zeros((2, 2)), ValueError, "x has dim 2, tree has dim 3"),
        (np.zeros(4), ValueError, "x has dim 4, tree has dim 3"),
    ],
)
def test_query_intake_errors(tree64, x, exc, message):
    tree, _ = tree64
    for call in (lambda: tree.query(x), lambda: tree.query_radius(x, 1.0)):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value) == message


def test_asarray_errors_pass_unchanged(tree64):
    tree, _ = tree64

    class Bad:
        def __array__(self, *args, **kwargs):
            raise KeyError("from __array__")

    for call in (
        lambda: quarrow.KDTree(Bad()),
        lambda: tree.query(Bad()),
        lambda: tree.query_radius(Bad(), 1.0),
        lambda: tree.query_box(Bad(), np.zeros(3)),
    ):
        with pytest.raises(KeyError, match="from __array__"):
            call()


def test_python_lists_become_float64():
    f64 = quarrow.KDTree([[0.0, 0.0], [1.0, 1.0]])
    assert f64.dtype == "float64"
    d, i = f64.query([0.9, 0.9])
    assert i.tolist() == [1]
    f32 = quarrow.KDTree(np.zeros((2, 2), np.float32))
    with pytest.raises(TypeError, match=r"^array dtype does not match the tree's dtype \(f32\)$"):
        f32.query([0.9, 0.9])


def test_data_is_a_read_only_copy(dtype):
    src = points(40, 4, dtype, seed=2)
    tree = quarrow.KDTree(src)
    first = tree.data
    second = tree.data
    assert first is not second
    assert first.dtype == dtype and first.shape == (40, 4)
    np.testing.assert_array_equal(first, src)
    assert not first.flags.writeable
    with pytest.raises(ValueError):
        first[0, 0] = 1.0
    # Nor can it be made writeable again.
    with pytest.raises(ValueError):
        first.flags.writeable = True
    with pytest.raises(ValueError):
        first.setflags(write=True)
    # Later changes to the caller's array reach neither data nor queries.
    before = tree.query(src[:3], k=2)
    src[:] = 99.0
    np.testing.assert_array_equal(tree.data, first)
    for g, w in zip(tree.query(first[:3], k=2), before):
        np.testing.assert_array_equal(g, w)


def test_data_of_an_empty_tree():
    tree = quarrow.KDTree(np.zeros((0, 3)))
    assert (tree.n, tree.dim, tree.dtype) == (0, 3, "float64")
    assert tree.data.shape == (0, 3)
    assert not tree.data.flags.writeable


def test_result_arrays_are_owned_and_writeable(tree64):
    tree, data = tree64
    d, i = tree.query(data[:5], k=3)
    for arr in (d, i):
        assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.aligned
    assert i.dtype == np.uint32 and i.dtype.itemsize == 4
    d[:] = -1
    i[:] = 0
    d2, i2 = tree.query(data[:5], k=3)
    assert np.all(d2 >= 0) and i2[0, 0] == 0 and np.any(i2 != 0)
    idxs, dists = tree.query_radius(data[:2], 0.05)
    for arr in idxs + dists:
        assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.owndata
    assert len(idxs[0]) and len(idxs[1])
    assert not np.shares_memory(idxs[0], idxs[1]) and not np.shares_memory(dists[0], dists[1])
    box = tree.query_box(np.zeros(3), np.ones(3))
    assert box.dtype == np.uint32 and box.flags.writeable and box.flags.c_contiguous


def test_results_outlive_the_tree():
    tree = quarrow.KDTree(points(100, 2))
    d, i = tree.query(points(10, 2, seed=1), k=2)
    idxs, dists = tree.query_radius(points(3, 2, seed=1), 0.1)
    box = tree.query_box(np.zeros(2), np.ones(2))
    data = tree.data
    del tree
    assert d.sum() > 0 and i.max() < 100 and len(box) == 100 and data.shape == (100, 2)
    assert all(len(a) == len(b) for a, b in zip(idxs, dists))
