"""The module object, the class object and its tables."""

import importlib
import importlib.util
import sys
import weakref

import pytest

import quarrow
from conftest import run_python

KNOWN_CLASSES = ("KDTree", "DynamicKDTree")


def test_module_attributes():
    assert quarrow.__doc__ == ""
    # Classes are published in this order, each listed in __all__.
    assert quarrow.__all__ == [c for c in KNOWN_CLASSES if hasattr(quarrow, c)]
    assert quarrow.__all__[0] == "KDTree"
    for name in quarrow.__all__:
        assert isinstance(getattr(quarrow, name), type)


def test_class_names():
    cls = quarrow.KDTree
    assert cls.__module__ == "quarrow"
    assert cls.__name__ == "KDTree"
    assert cls.__qualname__ == "KDTree"


def test_reimport_publishes_the_same_class_objects():
    first = quarrow.KDTree
    saved = sys.modules.pop("quarrow")
    try:
        again = importlib.import_module("quarrow")
        assert again is not saved
        assert again.KDTree is first
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["quarrow"] = saved


def test_not_subclassable():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (quarrow.KDTree,), {})


def test_instances_have_no_dict_and_no_weakrefs(tree64):
    tree, _ = tree64
    with pytest.raises(AttributeError):
        tree.extra = 1
    for getter in ("n", "dim", "dtype", "leaf_size", "metric", "data"):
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
        "box only (no batching, no params -- vellix's box search has\n"
        "none)."
    )
    assert quarrow.KDTree.data.__doc__ == "A read-only numpy `(n, dim)` copy of the owned dataset."
    assert quarrow.KDTree.n.__doc__ is None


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
