"""Argument binding, argument conversion and the order of the checks."""

import sys

import numpy as np
import pytest

import quarrow
from conftest import points, run_python

HAS_NOTES = sys.version_info >= (3, 11)


def raises(exc, message, call):
    """Runs call; asserts it raises exactly exc with exactly message."""
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    return info.value


def notes(error):
    return getattr(error, "__notes__", [])


@pytest.fixture(scope="module")
def tree():
    return quarrow.KDTree(points(50, 2))


X = np.zeros((1, 2))

BINDING_CASES = [
    # (call, message)
    (lambda t: quarrow.KDTree(),
     "KDTree.__new__() missing 1 required positional argument: 'points'"),
    (lambda t: quarrow.KDTree(X, 1, "l2", None, 5),
     "KDTree.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda t: quarrow.KDTree(X, points=X),
     "KDTree.__new__() got multiple values for argument 'points'"),
    (lambda t: quarrow.KDTree(X, leafsize=3),
     "KDTree.__new__() got an unexpected keyword argument 'leafsize'"),
    (lambda t: t.query(),
     "KDTree.query() missing 1 required positional argument: 'x'"),
    (lambda t: t.query(X, 1, None, 0.0, 1, 7),
     "KDTree.query() takes from 1 to 5 positional arguments but 6 were given"),
    (lambda t: t.query(X, 1, k=2),
     "KDTree.query() got multiple values for argument 'k'"),
    (lambda t: t.query_radius(),
     "KDTree.query_radius() missing 2 required positional arguments: 'x' and 'r'"),
    (lambda t: t.query_radius(x=X),
     "KDTree.query_radius() missing 1 required positional argument: 'r'"),
    (lambda t: t.query_radius(X, 1.0, True, 0.0, 1, 1),
     "KDTree.query_radius() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda t: t.query_box(),
     "KDTree.query_box() missing 2 required positional arguments: 'lo' and 'hi'"),
    (lambda t: t.query_box(X[0], X[0], X[0]),
     "KDTree.query_box() takes 2 positional arguments but 3 were given"),
    (lambda t: t.query_box(X[0], hi=X[0], lo=X[0]),
     "KDTree.query_box() got multiple values for argument 'lo'"),
    (lambda t: t.query_box(lo=X[0], high=X[0]),
     "KDTree.query_box() got an unexpected keyword argument 'high'"),
    # A name that cannot be encoded is written as the interpreter writes it.
    (lambda t: t.query(X, **{"k\ud800": 1}),
     "KDTree.query() got an unexpected keyword argument 'k\ud800'"),
    (lambda t: quarrow.KDTree(X, **{"\udcff": 1}),
     "KDTree.__new__() got an unexpected keyword argument '\udcff'"),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_errors(tree, call, message):
    raises(TypeError, message, lambda: call(tree))


def test_keywords_bind_like_positions(tree):
    x = points(4, 2, seed=3)
    by_position = tree.query(x, 3, None, 0.0, 1)
    by_keyword = tree.query(workers=1, eps=0.0, r=None, k=3, x=x)
    for a, b in zip(by_position, by_keyword):
        np.testing.assert_array_equal(a, b)
    lo, hi = np.array([0.0, 0.0]), np.array([0.5, 0.5])
    np.testing.assert_array_equal(tree.query_box(lo, hi), tree.query_box(hi=hi, lo=lo))


# (call, exception, message or None for the interpreter's own text, parameter)
CONVERSION_CASES = [
    (lambda t: quarrow.KDTree(X, leaf_size=-1), OverflowError, None, "leaf_size"),
    (lambda t: quarrow.KDTree(X, leaf_size=2**64), OverflowError, None, "leaf_size"),
    (lambda t: quarrow.KDTree(X, leaf_size=2.0), TypeError, None, "leaf_size"),
    (lambda t: quarrow.KDTree(X, metric=None), TypeError, "'None' is not an instance of 'str'",
     "metric"),
    (lambda t: quarrow.KDTree(X, metric=2), TypeError, "'int' object is not an instance of 'str'",
     "metric"),
    (lambda t: quarrow.KDTree(X, metric=b"l2"), TypeError,
     "'bytes' object is not an instance of 'str'", "metric"),
    (lambda t: quarrow.KDTree(X, metric="l2\ud800"), UnicodeEncodeError, None, "metric"),
    (lambda t: quarrow.KDTree(X, threads=2.0), TypeError, None, "threads"),
    (lambda t: quarrow.KDTree(X, threads=2**63), OverflowError, None, "threads"),
    (lambda t: t.query(X, k=-1), OverflowError, None, "k"),
    (lambda t: t.query(X, k=2.0), TypeError, None, "k"),
    (lambda t: t.query(X, r="1"), TypeError, None, "r"),
    (lambda t: t.query(X, eps=None), TypeError, None, "eps"),
    (lambda t: t.query(X, workers=1.5), TypeError, None, "workers"),
    (lambda t: t.query(X, workers=-(2**63) - 1), OverflowError, None, "workers"),
    (lambda t: t.query_radius(X, None), TypeError, None, "r"),
    (lambda t: t.query_radius(X, 10**400), OverflowError, None, "r"),
    (lambda t: t.query_radius(X, 1.0, sorted=1), TypeError,
     "'int' object is not an instance of 'bool'", "sorted"),
    (lambda t: t.query_radius(X, 1.0, sorted=None), TypeError,
     "'None' is not an instance of 'bool'", "sorted"),
    (lambda t: t.query_radius(X, 1.0, sorted=np.int64(0)), TypeError,
     "'int64' object is not an instance of 'bool'", "sorted"),
    (lambda t: t.query_radius(X, 1.0, eps=None), TypeError, None, "eps"),
    (lambda t: t.query_radius(X, 1.0, workers="2"), TypeError, None, "workers"),
]


@pytest.mark.parametrize("call, exc, message, param", CONVERSION_CASES)
def test_conversion_errors_carry_a_note(tree, call, exc, message, param):
    with pytest.raises(exc) as info:
        call(tree)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if HAS_NOTES:
        assert notes(info.value) == [f"while processing '{param}'"]


class Index:
    """An integer-like object (has __index__ only)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    """A float-like object (has __float__ only)."""

    def __float__(self):
        return 0.25


def test_conversions_accept_python_protocols(tree):
    x = points(3, 2, seed=1)
    want_d, want_i = tree.query(x, k=2)
    for k in (Index(2), np.uint8(2), np.int64(2)):
        d, i = tree.query(x, k=k, workers=Index(1))
        np.testing.assert_array_equal(i, want_i)
    assert quarrow.KDTree(X, leaf_size=True).leaf_size == 1
    d, i = tree.query(x, k=2, r=Real(), eps=Index(0))
    assert np.all(d[np.isfinite(d)] < 0.25)
    for flag in (True, np.True_):
        a = tree.query_radius(x, 0.1, sorted=flag)
    for flag in (False, np.False_):
        b = tree.query_radius(x, 0.1, sorted=flag)
    for ia, ib in zip(a[0], b[0]):
        assert sorted(ia.tolist()) == sorted(ib.tolist())


def test_str_subclass_is_text():
    class Name(str):
        def lower(self):  # never consulted: the text is copied first
            return "l1"

    assert quarrow.KDTree(X, metric=Name("L2")).metric == "l2"


# Later parameters are converted only after earlier ones succeed, all
# conversions precede every value check, and value checks precede the array.
ORDER_CASES = [
    (lambda t: quarrow.KDTree(None, leaf_size=0, metric=None, threads="x"), TypeError,
     "'None' is not an instance of 'str'"),
    (lambda t: quarrow.KDTree(None, leaf_size=0, metric="l3", threads="x"), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda t: quarrow.KDTree(None, leaf_size=0, metric="l3", threads=0), ValueError,
     "leaf_size must be >= 1"),
    (lambda t: quarrow.KDTree(None, metric="l3", threads=0), ValueError,
     'metric must be one of "l2", "l1", "l2_simple", "l2_fma" (got "l3")'),
    (lambda t: quarrow.KDTree(None, threads=0), ValueError,
     "threads must be None or a positive integer <= 4294967295 (got 0)"),
    (lambda t: quarrow.KDTree(None), ValueError, "points must be 2-D (n, d), got 0-D"),
    (lambda t: t.query(object(), k=0, workers=0), ValueError, "k must be >= 1"),
    (lambda t: t.query(object(), k=-1, workers="x"), OverflowError, None),
    (lambda t: t.query(object(), workers=0), ValueError, "workers must be -1 or >= 1 (got 0)"),
    (lambda t: t.query(object(), workers=-2), ValueError, "workers must be -1 or >= 1 (got -2)"),
    (lambda t: t.query_radius(object(), 1.0, workers=0), ValueError,
     "workers must be -1 or >= 1 (got 0)"),
    (lambda t: t.query_radius(object(), None, sorted=1), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", ORDER_CASES)
def test_check_order(tree, call, exc, message):
    with pytest.raises(exc) as info:
        call(tree)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


UNINITIALIZED_USES = {
    "KDTree": (
        "np.zeros((3, 2))",
        [
            "blank.n",
            "blank.data",
            "blank.metric",
            "blank.query(np.zeros(2))",
            "blank.query_radius(np.zeros(2), 1.0)",
            "blank.query_box(np.zeros(2), np.ones(2))",
        ],
    ),
    "DynamicKDTree": (
        "2",
        [
            "blank.dim",
            "blank.capacity",
            "blank.n_active",
            "blank.n_total",
            "blank.removed_len",
            "blank.add_points(np.zeros(2, np.float32))",
            "blank.remove_point(0)",
            "blank.query(np.zeros(2, np.float32))",
            "blank.query_radius(np.zeros(2, np.float32), 1.0)",
        ],
    ),
}


@pytest.mark.parametrize("name", sorted(UNINITIALIZED_USES))
def test_uninitialized_instance_refuses_use(name):
    # Replacing __new__ on the class lets Python code make an instance that
    # the constructor never filled: every use must raise, never crash. The
    # class object cannot be repaired afterwards, so this runs in its own
    # interpreter.
    arg, uses = UNINITIALIZED_USES[name]
    proc = run_python(
        f"""
        import numpy as np, quarrow
        cls = quarrow.{name}
        cls.__new__ = lambda c, *args, **kwargs: object.__new__(c)
        blank = cls({arg})
        for use in {uses!r}:
            try:
                eval(use)
            except TypeError as e:
                print(e)
        # The refusals released their borrows: a second round fails the same way.
        try:
            blank.remove_point(0) if hasattr(blank, "remove_point") else blank.n
        except TypeError as e:
            print(e)
        del blank
        print("done")
        """
    )
    assert proc.returncode == 0, proc.stderr
    message = f"this {name} object was not initialized by {name}.__new__ and cannot be used"
    assert proc.stdout.splitlines() == [message] * (len(uses) + 1) + ["done"]
