"""DynamicKDTree: construction, getters, add_points, remove_point, capacity,
refused calls and borrow conflicts."""

import sys
import threading

import numpy as np
import pytest

import quarrow
from conftest import points

HAS_NOTES = sys.version_info >= (3, 11)
Dyn = quarrow.DynamicKDTree


def counters(tree):
    return tree.n_total, tree.n_active, tree.removed_len


def grown(n, dim=3, dtype=np.float32, seed=0, **kwargs):
    """A tree holding n random points (one batch), with the points."""
    data = points(n, dim, dtype, seed)
    tree = Dyn(dim, dtype=np.dtype(dtype).name, **kwargs)
    if n:
        tree.add_points(data)
    return tree, data


def test_defaults():
    tree = Dyn(3)
    assert (tree.dim, tree.dtype, tree.leaf_size, tree.metric, tree.capacity) == (
        3, "float32", 10, "l2", None)
    assert counters(tree) == (0, 0, 0)


@pytest.mark.parametrize(
    "kwargs, want",
    [
        (dict(dtype="float64"), ("float64", "l2", None)),
        (dict(metric="L2_Simple"), ("float32", "l2_simple", None)),
        (dict(metric="l1", capacity=7), ("float32", "l1", 7)),
        (dict(capacity=True), ("float32", "l2", 1)),
        (dict(capacity=None), ("float32", "l2", None)),
        (dict(capacity=np.uint64(1000)), ("float32", "l2", 1000)),
    ],
)
def test_constructor_arguments(kwargs, want):
    tree = Dyn(2, **kwargs)
    assert (tree.dtype, tree.metric, tree.capacity) == want


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Dyn(0, leaf_size=0), "dim must be >= 1"),
        (lambda: Dyn(2, leaf_size=0, capacity=0), "leaf_size must be >= 1"),
        (lambda: Dyn(2, capacity=0, metric="bad"), "capacity must be >= 1"),
        (lambda: Dyn(2, metric="bad", dtype="bad"),
         'metric must be one of "l2", "l1", "l2_simple" (got "bad")'),
        (lambda: Dyn(2, metric="l2_fma"),
         'metric must be one of "l2", "l1", "l2_simple" (got "l2_fma")'),
        (lambda: Dyn(2, metric="L3"), 'metric must be one of "l2", "l1", "l2_simple" (got "l3")'),
        (lambda: Dyn(2, dtype="Float32"), 'dtype must be "float32" or "float64" (got "Float32")'),
        (lambda: Dyn(2, dtype='f"32\n'), 'dtype must be "float32" or "float64" (got "f\\"32\\n")'),
        (lambda: Dyn(2, dtype="float16"), 'dtype must be "float32" or "float64" (got "float16")'),
    ],
)
def test_constructor_value_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda: Dyn(-1), OverflowError, None, "dim"),
        (lambda: Dyn(2.0), TypeError, None, "dim"),
        (lambda: Dyn(2, dtype=None), TypeError, "'None' is not an instance of 'str'", "dtype"),
        (lambda: Dyn(2, dtype=np.float32), TypeError, "'type' object is not an instance of 'str'",
         "dtype"),
        (lambda: Dyn(2, leaf_size=-1), OverflowError, None, "leaf_size"),
        (lambda: Dyn(2, metric=None), TypeError, "'None' is not an instance of 'str'", "metric"),
        (lambda: Dyn(2, capacity=-1), OverflowError, None, "capacity"),
        (lambda: Dyn(2, capacity=2**64), OverflowError, None, "capacity"),
        (lambda: Dyn(2, capacity=1.5), TypeError, None, "capacity"),
        # Every conversion precedes every value check.
        (lambda: Dyn(0, leaf_size=0, capacity="x"), TypeError, None, "capacity"),
        (lambda: Dyn(0, dtype="bad", metric=3), TypeError, "'int' object is not an instance of 'str'",
         "metric"),
    ],
)
def test_constructor_conversion_errors(call, exc, message, param):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if HAS_NOTES:
        assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: Dyn(), "DynamicKDTree.__new__() missing 1 required positional argument: 'dim'"),
        (lambda t: Dyn(1, "float32", 10, "l2", None, 6),
         "DynamicKDTree.__new__() takes from 1 to 5 positional arguments but 6 were given"),
        (lambda t: Dyn(2, dim=2), "DynamicKDTree.__new__() got multiple values for argument 'dim'"),
        (lambda t: Dyn(2, leafsize=2),
         "DynamicKDTree.__new__() got an unexpected keyword argument 'leafsize'"),
        (lambda t: t.remove_point(),
         "DynamicKDTree.remove_point() missing 1 required positional argument: 'idx'"),
        (lambda t: t.add_points(),
         "DynamicKDTree.add_points() missing 1 required positional argument: 'points'"),
        (lambda t: t.add_points(np.zeros(2, np.float32), 1),
         "DynamicKDTree.add_points() takes 1 positional arguments but 2 were given"),
        (lambda t: t.query_radius(),
         "DynamicKDTree.query_radius() missing 2 required positional arguments: 'x' and 'r'"),
        (lambda t: t.query(np.zeros(2, np.float32), kk=1),
         "DynamicKDTree.query() got an unexpected keyword argument 'kk'"),
    ],
)
def test_binding_errors(call, message):
    tree = Dyn(2)
    with pytest.raises(TypeError) as info:
        call(tree)
    assert str(info.value) == message
    assert counters(tree) == (0, 0, 0)


def test_huge_capacities():
    # 2^50 rows of 3 float32 values fit no address space; nothing is made.
    with pytest.raises(MemoryError):
        Dyn(3, capacity=2**50)
    # A reservation whose byte size passes the largest signed 64-bit value
    # is an internal failure, which `except Exception` does not catch.
    with pytest.raises(BaseException) as info:
        Dyn(3, capacity=2**63)
    assert type(info.value).__name__ == "InternalError"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "capacity overflow"
    assert Dyn(3, capacity=2**20).capacity == 2**20


# ---- add_points -------------------------------------------------------------


def test_add_points_ranges_and_counters():
    tree = Dyn(3)
    assert tree.add_points(points(4, 3, np.float32)) == (0, 4)
    assert tree.add_points(points(1, 3, np.float32)[0]) == (4, 5)
    assert tree.add_points(np.zeros((0, 3), np.float32)) == (5, 5)
    assert counters(tree) == (5, 5, 0)
    assert tree.remove_point(1) is True
    assert tree.add_points(points(2, 3, np.float32, seed=1)) == (5, 7)  # indices never reused
    assert counters(tree) == (7, 6, 1)


def test_add_points_accepts_any_layout():
    # The copy follows strides: a reversed, strided view lands row by row.
    base = points(12, 6, np.float64, seed=4)
    view = base[::-2, ::2]
    tree = Dyn(3, dtype="float64", leaf_size=1)
    assert tree.add_points(view) == (0, 6)
    d, i = tree.query(view, k=1)
    assert i.ravel().tolist() == list(range(6))
    assert np.all(d == 0)
    tree.add_points([[0.5, 0.5, 0.5]])  # a list is float64: accepted by a float64 tree
    assert tree.n_total == 7


@pytest.mark.parametrize(
    "points_arg, exc, message",
    [
        (np.zeros((0, 4), np.float32), ValueError, "points has dim 4, tree has dim 3"),
        (np.zeros(0, np.float32), ValueError, "points has dim 0, tree has dim 3"),
        (np.zeros((2, 2), np.float32), ValueError, "points has dim 2, tree has dim 3"),
        (np.zeros((2, 3)), TypeError, "array dtype does not match the tree's dtype (f32)"),
        ([[0.0, 1.0, 2.0]], TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((2, 3), np.int64), TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((2, 3), ">f4"), TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((1, 1, 3), np.float32), ValueError, "expected a 1-D or 2-D array, got 3-D"),
        (np.float32(1.0), ValueError, "expected a 1-D or 2-D array, got 0-D"),
    ],
)
def test_add_points_refusals_change_nothing(points_arg, exc, message):
    tree, _ = grown(5, capacity=6)
    tree.remove_point(2)
    before = counters(tree), tree.query(np.full(3, 0.5, np.float32), k=6)
    with pytest.raises(exc) as info:
        tree.add_points(points_arg)
    assert type(info.value) is exc
    assert str(info.value) == message
    after = counters(tree), tree.query(np.full(3, 0.5, np.float32), k=6)
    assert after[0] == before[0]
    for a, b in zip(after[1], before[1]):
        np.testing.assert_array_equal(a, b)


def test_numpy_asarray_errors_pass_unchanged():
    class Broken:
        def __array__(self, *args, **kwargs):
            raise KeyError("no array here")

    tree = Dyn(2)
    with pytest.raises(KeyError):
        tree.add_points(Broken())
    with pytest.raises(KeyError):
        tree.query(Broken())
    assert tree.add_points(np.zeros(2, np.float32)) == (0, 1)


@pytest.mark.parametrize("capacity", [1, 2, 5, 8, 100])
@pytest.mark.parametrize("one_at_a_time", [True, False])
def test_capacity_edges(capacity, one_at_a_time):
    data = points(capacity + 1, 2, np.float32, seed=capacity)
    tree = Dyn(2, capacity=capacity, leaf_size=2)
    if one_at_a_time:
        for i in range(capacity):
            assert tree.add_points(data[i]) == (i, i + 1)
    else:
        assert tree.add_points(data[:capacity]) == (0, capacity)
    tree.remove_point(0)  # removal frees no room
    before = tree.query(data, k=capacity + 1)
    for extra in (data[capacity], data[:2]):
        m = 1 if extra.ndim == 1 else len(extra)
        with pytest.raises(ValueError) as info:
            tree.add_points(extra)
        assert str(info.value) == (
            f"add_points: adding {m} point(s) to {capacity} would exceed capacity {capacity}")
        assert counters(tree) == (capacity, capacity - 1, 1)
    assert tree.add_points(np.zeros((0, 2), np.float32)) == (capacity, capacity)
    for a, b in zip(tree.query(data, k=capacity + 1), before):
        np.testing.assert_array_equal(a, b)


def test_capacity_refuses_a_batch_that_only_partly_fits():
    tree = Dyn(2, capacity=5)
    tree.add_points(points(3, 2, np.float32))
    with pytest.raises(ValueError, match=r"^add_points: adding 3 point\(s\) to 3 would exceed "
                                         r"capacity 5$"):
        tree.add_points(points(3, 2, np.float32, seed=1))
    assert tree.add_points(points(2, 2, np.float32, seed=1)) == (3, 5)


# ---- remove_point -----------------------------------------------------------


def test_remove_point():
    tree = Dyn(2)
    assert tree.remove_point(0) is False
    tree.add_points(points(4, 2, np.float32))
    assert tree.remove_point(0) is True
    assert tree.remove_point(0) is False
    assert counters(tree) == (4, 3, 1)
    for idx in (4, 2**32, 2**64 - 1):
        assert tree.remove_point(idx) is False
    assert tree.remove_point(np.uint64(3)) is True
    assert counters(tree) == (4, 2, 2)
    with pytest.raises(OverflowError) as info:
        tree.remove_point(-1)
    if HAS_NOTES:
        assert info.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(TypeError):
        tree.remove_point(1.0)
    assert tree.remove_point(idx=1) is True  # the borrow was given back
    for idx in (1, 2):
        tree.remove_point(idx)
    assert counters(tree) == (4, 0, 4)


# ---- borrow conflicts -------------------------------------------------------


class CallsBack:
    """Array-like, int-like and float-like: runs `action` (which reaches back
    into a tree) when NumPy or the interpreter converts it, records what that
    raised, then converts as `value`."""

    def __init__(self, action, value):
        self.action, self.value, self.raised = action, value, None

    def _run(self):
        try:
            self.action()
        except RuntimeError as e:
            self.raised = str(e)

    def __array__(self, dtype=None, copy=None):
        self._run()
        return np.asarray(self.value)

    def __index__(self):
        self._run()
        return self.value

    def __float__(self):
        self._run()
        return float(self.value)


P = np.full((1, 2), 0.25, np.float32)


# (call with the callback object, the value it converts to, what the callback
# does to the same tree, the RuntimeError text it meets or None). The tree
# starts with 6 live points.
CALLBACK_CASES = [
    # An exclusive holder: every other use of the object fails at once.
    (lambda t, cb: t.add_points(cb), P, lambda t: t.n_total, "Already mutably borrowed"),
    (lambda t, cb: t.add_points(cb), P, lambda t: t.query(P), "Already mutably borrowed"),
    (lambda t, cb: t.add_points(cb), P, lambda t: t.add_points(P), "Already borrowed"),
    (lambda t, cb: t.remove_point(cb), 1, lambda t: t.n_active, "Already mutably borrowed"),
    (lambda t, cb: t.remove_point(cb), 1, lambda t: t.query_radius(P, 1.0),
     "Already mutably borrowed"),
    (lambda t, cb: t.remove_point(cb), 1, lambda t: t.remove_point(0), "Already borrowed"),
    # A shared holder: writers fail, readers proceed.
    (lambda t, cb: t.query(cb), P, lambda t: t.add_points(P), "Already borrowed"),
    (lambda t, cb: t.query(P, k=cb), 1, lambda t: t.remove_point(0), "Already borrowed"),
    (lambda t, cb: t.query_radius(cb, 1.0), P, lambda t: t.add_points(P), "Already borrowed"),
    (lambda t, cb: t.query_radius(P, 1.0, eps=cb), 0, lambda t: t.remove_point(0),
     "Already borrowed"),
    (lambda t, cb: t.query(P, k=cb), 1, lambda t: (t.query(P), t.n_active), None),
]


@pytest.mark.parametrize("call, value, action, raised", CALLBACK_CASES)
def test_borrow_conflicts_from_callbacks(call, value, action, raised):
    tree, _ = grown(6, dim=2)
    cb = CallsBack(lambda: action(tree), value)
    result = call(tree, cb)
    assert cb.raised == raised
    # Only the outer call's own change happened.
    if isinstance(result, tuple) and isinstance(result[0], int):
        assert result == (6, 7) and counters(tree) == (7, 7, 0)
    elif isinstance(result, bool):
        assert result is True and counters(tree) == (6, 5, 1)
    else:
        assert counters(tree) == (6, 6, 0)
    # Every borrow was given back: an exclusive one can be taken again.
    n = tree.n_total
    assert tree.add_points(P) == (n, n + 1)


@pytest.fixture(scope="module")
def big_forest():
    data = points(100_000, 6, np.float64, seed=11)
    tree = Dyn(6, dtype="float64")
    tree.add_points(data[:60_000])
    for i in range(0, 60_000, 7):
        tree.remove_point(i)
    tree.add_points(data[60_000:])
    return tree


@pytest.mark.parametrize("method", ["query", "query_radius"])
def test_writers_fail_during_a_query_on_another_thread(big_forest, method):
    tree = big_forest
    x = points(20_000, 6, np.float64, seed=12)
    searching = threading.Event()

    class SetsEvent:
        # eps is converted after the query took its shared borrow, which it
        # keeps until it returns: once this runs, writers must be refused.
        def __float__(self):
            searching.set()
            return 0.0

    calls = {
        "query": lambda eps: tree.query(x, k=16, eps=eps),
        "query_radius": lambda eps: tree.query_radius(x, 0.01, eps=eps),
    }
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("got", calls[method](SetsEvent())))
    before = counters(tree)
    worker.start()
    searching.wait()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tree.remove_point(0)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tree.add_points(x[0])
    assert tree.n_total == before[0]  # readers proceed
    reader = threading.Thread(target=lambda: out.setdefault("reader", tree.query(x[:100], k=3)))
    reader.start()
    reader.join()
    worker.join()
    assert counters(tree) == before
    want = calls[method](0.0)
    for got, ref in zip(out["got"], want):
        if method == "query":
            np.testing.assert_array_equal(got, ref)
        else:
            for g, r in zip(got, ref):
                np.testing.assert_array_equal(g, r)
    for got, ref in zip(out["reader"], tree.query(x[:100], k=3)):
        np.testing.assert_array_equal(got, ref)
    assert tree.remove_point(10**9) is False  # the borrow is free again


def test_huge_k_is_a_memory_error_and_changes_nothing():
    tree, data = grown(10)
    for k in (2**62, 2**64 - 1):
        with pytest.raises(MemoryError):
            tree.query(data, k=k)
    assert counters(tree) == (10, 10, 0)
    assert tree.add_points(data[0]) == (10, 11)
