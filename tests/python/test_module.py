"""The module object, the class object and its tables."""

import importlib
import importlib.util
import sys
import weakref

import pytest

import quarrow
from conftest import run_python

CLASSES = ("KDTree", "DynamicKDTree")
GETTERS = {
    "KDTree": ("n", "dim", "dtype", "leaf_size", "metric", "data"),
    "DynamicKDTree": ("dim", "dtype", "leaf_size", "metric", "capacity", "n_active", "n_total",
                      "removed_len"),
}


def test_module_attributes():
    assert quarrow.__doc__ == ""
    assert quarrow.__all__ == list(CLASSES)
    for name in quarrow.__all__:
        assert isinstance(getattr(quarrow, name), type)


@pytest.mark.parametrize("name", CLASSES)
def test_class_names(name):
    cls = getattr(quarrow, name)
    assert cls.__module__ == "quarrow"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


def test_reimport_publishes_the_same_class_objects():
    first = [getattr(quarrow, name) for name in CLASSES]
    saved = sys.modules.pop("quarrow")
    try:
        again = importlib.import_module("quarrow")
        assert again is not saved
        assert [getattr(again, name) for name in CLASSES] == first
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["quarrow"] = saved


@pytest.mark.parametrize("name", CLASSES)
def test_not_subclassable(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(quarrow, name),), {})


@pytest.mark.parametrize("name", CLASSES)
def test_instances_have_no_dict_and_no_weakrefs(tree64, name):
    tree = tree64[0] if name == "KDTree" else quarrow.DynamicKDTree(3)
    with pytest.raises(AttributeError):
        tree.extra = 1
    for getter in GETTERS[name]:
        getattr(tree, getter)
        with pytest.raises(AttributeError):
            setattr(tree, getter, 1)
    with pytest.raises(TypeError):
        weakref.ref(tree)


def test_text_signatures():
    assert quarrow.KDTree.__text_signature__ == '(points, leaf_size=10, metric="l2", threads=None)'
    assert quarrow.KDTree.query.__text_signature__ == "($self, x, k=1, r=None, eps=0.0, workers=1)"
    assert (
        quarrow.KDTree.query_radius.__text_signature__
        == "($self, x, r, sorted=True, eps=0.0, workers=1)"
    )
    assert quarrow.KDTree.query_box.__text_signature__ == "($self, lo, hi)"
    dyn = quarrow.DynamicKDTree
    assert dyn.__text_signature__ == (
        '(dim, dtype="float32", leaf_size=10, metric="l2", capacity=None)'
    )
    assert dyn.add_points.__text_signature__ == "($self, points)"
    assert dyn.remove_point.__text_signature__ == "($self, idx)"
    assert dyn.query.__text_signature__ == quarrow.KDTree.query.__text_signature__
    assert dyn.query_radius.__text_signature__ == quarrow.KDTree.query_radius.__text_signature__


def test_docstrings():
    cls_doc = quarrow.KDTree.__doc__
    assert cls_doc.startswith(
        '`quarrow.KDTree(points, leaf_size=10, metric="l2", threads=None)`.\n\n'
    )
    assert cls_doc.endswith("`l1` is\nthe summed absolute value (already unsquared).")
    assert len(cls_doc.split("\n\n")[1].split("\n")) == 3
    assert quarrow.KDTree.query.__doc__ in (None, "")
    assert quarrow.KDTree.query_radius.__doc__ == (
        "`r` is the SQUARED radius for `l2`/`l2_simple` (unsquared for `l1`),\n"
        "strict `<` -- same convention as `query`'s `r=`. Returns two lists\n"
        "(length `m`, or `1` for a `(d,)` query) of ragged 1-D arrays:\n"
        "`(idxs, dists)`. `sorted=False` returns traversal order."
    )
    assert quarrow.KDTree.query_box.__doc__ == (
        "Inclusive box `[lo, hi]`, traversal order, `uint32` indices. Single\n"
        "box only (no batching, no params -- the core box search takes\n"
        "none)."
    )
    assert quarrow.KDTree.data.__doc__ == "A read-only numpy `(n, dim)` copy of the owned dataset."
    assert quarrow.KDTree.n.__doc__ is None


def test_dynamic_docstrings():
    dyn = quarrow.DynamicKDTree
    assert dyn.__doc__ == (
        '`quarrow.DynamicKDTree(dim, dtype="float32", leaf_size=10, metric="l2", capacity=None)`.\n\n'
        "A growable/shrinkable kd-tree: points are appended via `add_points` and\n"
        "lazily tombstoned via `remove_point`. Distances (and `query(..., r=...)`)\n"
        "are SQUARED for `l2`/`l2_simple`, same convention as the static `KDTree`."
    )
    assert dyn.add_points.__doc__ == (
        "Appends `points` (a `(d,)` single point or `(m, d)` batch) to the\n"
        "dataset and the forest, returning the newly-added HALF-OPEN index\n"
        "range `(start, end)` (`points[i]` landed at dataset index\n"
        "`start + i`). An empty `(0, d)` batch is a no-op returning\n"
        "`(n_total, n_total)`."
    )
    assert dyn.remove_point.__doc__ == (
        "Lazily removes the point at dataset index `idx`. Returns `False`\n"
        "(no-op) if `idx` was never added or is already removed."
    )
    assert dyn.query.__doc__ in (None, "")
    assert dyn.query_radius.__doc__ == quarrow.KDTree.query_radius.__doc__
    assert dyn.n_active.__doc__ == "Number of currently-live (non-removed) points."
    assert dyn.n_total.__doc__ == (
        "Number of dataset rows ever added (including removed/tombstoned\n"
        "ones) -- the dataset's own length."
    )
    assert dyn.removed_len.__doc__ == "Number of currently-removed (tombstoned) points."
    for name in ("dim", "dtype", "leaf_size", "metric", "capacity"):
        assert getattr(dyn, name).__doc__ is None


def test_internal_failure_is_a_base_exception():
    # Breaking NumPy's version lookup before the first array operation makes
    # the API capsule unreachable: an internal failure, which must escape an
    # `except Exception` and carry its message.
    proc = run_python(
        """
        import numpy, quarrow
        numpy.lib.NumpyVersion = None
        try:
            try:
                quarrow.KDTree(numpy.zeros((3, 2)))
            except Exception:
                print("caught as Exception")
        except BaseException as e:
            print(type(e).__name__, type(e).__mro__[1].__name__)
            print(e.args[0])
        """
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "InternalError BaseException"
    assert lines[1].startswith("Failed to access NumPy array API capsule")


def test_import_needs_no_numpy_until_first_use():
    proc = run_python(
        """
        import sys
        import quarrow
        print("numpy" in sys.modules)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


def test_replaced_numpy_without_asarray():
    proc = run_python(
        """
        import sys, types, quarrow
        sys.modules["numpy"] = types.ModuleType("numpy")
        try:
            quarrow.KDTree([[1.0, 2.0]])
        except AttributeError as e:
            print("AttributeError")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "AttributeError"


@pytest.mark.parametrize(
    "all_value, message",
    [
        (("x",), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
    ],
)
def test_module_set_up_refuses_an_all_that_is_not_a_list(all_value, message):
    # The execution slot run again on a fresh module object that already has
    # an __all__ of the wrong type.
    spec = importlib.util.spec_from_file_location("quarrow", quarrow.__file__)
    module = importlib.util.module_from_spec(spec)
    module.__all__ = all_value
    with pytest.raises(TypeError) as info:
        spec.loader.exec_module(module)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert not hasattr(module, "KDTree")
