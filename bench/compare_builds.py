#!/usr/bin/env python3
"""Runs one seeded workload against a quarrow build and compares two builds bit for bit.

Every case (a tree and one call on it) is reduced to a digest of its exact outputs: dtype,
shape and bytes of each array, ragged lists element by element, and the type and message of
any exception raised. Two records of the same seed must hold the same digests whenever the
two builds answer identically. Case ids start with their section: `kd` (static trees),
`dyn` (dynamic trees), `edge` (both classes near the top of the floating-point range, with
every kind of eps, r and radius); a comparison counts the differing cases per section.

    python bench/compare_builds.py --record A.npz [--module-path DIR] [--quick] [--seed S]
    python bench/compare_builds.py --compare A.npz B.npz
    python bench/compare_builds.py --builds DIR_A DIR_B [--quick]   # both, in subprocesses

`--module-path DIR` puts DIR first on sys.path, so the quarrow found there (e.g. one
installed with `pip install --target DIR .`) is the one measured; without it the importable
quarrow is used. `--builds` runs `--record` once per directory in a subprocess and then
compares; `-` stands for the importable quarrow. A build installed with `--target` finds
oneTBB through `LD_LIBRARY_PATH=<venv>/lib`. The default run takes about a minute, `--quick`
about 15 s. Exit status: 0 identical, 1 different,
2 the two records do not describe the same workload.
"""

from __future__ import annotations

import argparse
import faulthandler
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

METRICS = ("l2", "l1", "l2_simple", "l2_fma")
DTYPES = ("float32", "float64")
DATA_KINDS = ("uniform", "clustered", "duplicates", "grid", "signed_zero", "nonfinite")
# The calls made on each static tree, in turn.
OPS = ("query", "query_radius", "query", "query_box", "query", "query_radius")


# ---------------------------------------------------------------- digests

def _feed(h, obj) -> None:
    if isinstance(obj, np.ndarray):
        a = np.ascontiguousarray(obj)
        h.update(b"nd|" + a.dtype.str.encode() + b"|" + repr(a.shape).encode() + b"|")
        h.update(memoryview(a.reshape(-1)).cast("B"))
    elif isinstance(obj, list) and obj and all(
            isinstance(e, np.ndarray) and e.ndim == 1 for e in obj):
        # Ragged rows: every row's dtype and length, then all the bytes in row order.
        h.update(f"rows[{len(obj)}]|".encode())
        h.update(" ".join(e.dtype.str for e in obj).encode() + b"|")
        _feed(h, np.array([len(e) for e in obj], dtype=np.int64))
        _feed(h, np.concatenate([e.view(np.uint8) for e in obj]))
    elif isinstance(obj, (list, tuple)):
        h.update(f"{type(obj).__name__}[{len(obj)}]|".encode())
        for item in obj:
            _feed(h, item)
    elif isinstance(obj, bool) or obj is None or isinstance(obj, (int, str)):
        h.update(f"{type(obj).__name__}:{obj!r}|".encode())
    elif isinstance(obj, float):
        h.update(f"float:{obj.hex()}|".encode())
    elif isinstance(obj, np.generic):
        _feed(h, np.asarray(obj))
    else:
        h.update(f"{type(obj).__module__}.{type(obj).__qualname__}:{obj!r}|".encode())


def digest(obj) -> str:
    h = hashlib.blake2b(digest_size=16)
    _feed(h, obj)
    return h.hexdigest()


def outcome(fn) -> object:
    """The call's result, or its exception as a tagged tuple, so errors compare too."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - every failure is part of the behaviour
        return ("raised", type(e).__name__, str(e))


# ---------------------------------------------------------------- workload data

def make_points(kind: str, n: int, dim: int, dtype: str, rng: np.random.Generator) -> np.ndarray:
    if kind == "uniform":
        pts = rng.random((n, dim))
    elif kind == "clustered":
        c = max(1, n // 50)
        centres = rng.random((c, dim))
        pts = centres[rng.integers(0, c, n)] + rng.standard_normal((n, dim)) * 0.01
    elif kind == "duplicates":
        pool = rng.random((max(1, n // 8), dim))
        pts = pool[rng.integers(0, len(pool), n)]
    elif kind == "grid":
        pts = rng.integers(-3, 4, (n, dim)).astype(np.float64)
    elif kind == "signed_zero":
        pts = rng.integers(-1, 2, (n, dim)).astype(np.float64)
        pts[pts == 0] = np.where(rng.random(int((pts == 0).sum())) < 0.5, 0.0, -0.0)
    elif kind == "nonfinite":
        pts = rng.integers(-4, 5, (n, dim)).astype(np.float64) * 0.5
        if n:
            bad = rng.random((n, dim)) < 0.05
            pts[bad] = rng.choice([np.nan, np.inf, -np.inf], int(bad.sum()))
    else:
        raise ValueError(kind)
    return np.ascontiguousarray(pts, dtype=dtype)


def make_queries(pts: np.ndarray, kind: str, m: int, rng: np.random.Generator) -> np.ndarray:
    """Fresh points of the same kind, some rows copied from the data (zero distances), and for
    the non-finite kind some NaN/inf coordinates."""
    n, dim = pts.shape
    q = make_points(kind if kind != "nonfinite" else "grid", m, dim, "float64", rng)
    if n and m:
        take = rng.random(m) < 0.3
        q[take] = pts[rng.integers(0, n, int(take.sum()))]
    if kind == "nonfinite" and m:
        bad = rng.random((m, dim)) < 0.05
        q[bad] = rng.choice([np.nan, np.inf, -np.inf], int(bad.sum()))
    return np.ascontiguousarray(q, dtype=pts.dtype)


def radius_for(pts: np.ndarray, q: np.ndarray, metric: str, hits: float,
               rng: np.random.Generator) -> float:
    """A radius under `metric` (squared for the l2 kinds) around which about `hits` points of
    the data lie per query row, from a sampled brute force (numpy only, so the workload never
    depends on the build measured)."""
    n = len(pts)
    if n == 0 or len(q) == 0:
        return 1.0
    s = pts[rng.integers(0, n, min(n, 256))].astype(np.float64)
    r = q[rng.integers(0, len(q), min(len(q), 8))].astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        diff = r[:, None, :] - s[None, :, :]
        d = np.abs(diff).sum(-1) if metric == "l1" else (diff * diff).sum(-1)
    d = d[np.isfinite(d)]
    if d.size == 0:
        return 1.0
    frac = min(1.0, hits / n)
    return float(np.quantile(d, frac))


# ---------------------------------------------------------------- cases

class Recorder:
    def __init__(self) -> None:
        self.ids: list[str] = []
        self.params: list[str] = []
        self.inputs: list[str] = []
        self.outputs: list[str] = []

    def add(self, case_id: str, params: dict, inputs, outputs: dict) -> None:
        self.ids.append(case_id)
        self.params.append(json.dumps(params, sort_keys=True))
        self.inputs.append(digest(inputs))
        self.outputs.append(";".join(f"{k}={digest(v)}" for k, v in outputs.items()))


def pick(rng: np.random.Generator, seq):
    return seq[int(rng.integers(0, len(seq)))]


def static_tree_cases(rec: Recorder, quarrow, tree_no: int, spec: dict, seed: int) -> None:
    rng = np.random.default_rng([seed, 1, tree_no])
    n, dim, dtype, kind = spec["n"], spec["dim"], spec["dtype"], spec["kind"]
    pts = make_points(kind, n, dim, dtype, rng)
    leaf = spec["leaf"] if spec["leaf"] != "n" else max(n, 1)
    kwargs = {"leaf_size": leaf, "metric": spec["metric"]}
    if spec["threads"] is not None:
        kwargs["threads"] = spec["threads"]
    base = dict(spec, tree=tree_no)
    pts_digest = digest(pts)
    # The same values in another memory layout.
    given = {"C": pts, "F": np.asfortranarray(pts),
             "reversed": np.ascontiguousarray(pts[::-1])[::-1]}[spec["layout"]]
    tree = outcome(lambda: quarrow.KDTree(given, **kwargs))
    if isinstance(tree, tuple):
        rec.add(f"kd{tree_no}/build", dict(base, op="build"), pts, {"build": tree})
        return
    rec.add(f"kd{tree_no}/getters", dict(base, op="getters"), pts, {
        name: outcome(lambda name=name: getattr(tree, name))
        for name in ("n", "dim", "dtype", "leaf_size", "metric", "data")
    })

    m = spec["m"]
    q = make_queries(pts, kind, m, rng)
    ks = [1, 5, 17, n + 3 if n <= 4000 else 33]
    for j in range(spec["ops"]):
        op_rng = np.random.default_rng([seed, 2, tree_no, j])
        x = q if op_rng.random() < 0.9 or m == 0 else q[0]
        workers = pick(op_rng, (1, 4, 4, -1))
        eps = pick(op_rng, (0.0, 0.0, 0.5))
        what = OPS[j % len(OPS)]
        if what == "query":
            k = ks[(tree_no + j) % len(ks)]
            r = None
            if op_rng.random() < 0.4:
                r = radius_for(pts, q, spec["metric"], pick(op_rng, (0.5, 3, 20)), op_rng)
            p = {"op": "query", "k": k, "r": r, "eps": eps, "workers": workers, "rows": x.shape}
            call = lambda: tree.query(x, k=k, r=r, eps=eps, workers=workers)  # noqa: E731
            if r is None:
                call = lambda: tree.query(x, k=k, eps=eps, workers=workers)  # noqa: E731
            rec.add(f"kd{tree_no}/{j}", dict(base, **p), (pts_digest, x), {"query": outcome(call)})
        elif what == "query_radius":
            r = radius_for(pts, q, spec["metric"], pick(op_rng, (0.5, 5, 40, 200)), op_rng)
            srt = bool(op_rng.random() < 0.6)
            p = {"op": "query_radius", "r": r, "sorted": srt, "eps": eps, "workers": workers,
                 "rows": x.shape}
            rec.add(f"kd{tree_no}/{j}", dict(base, **p), (pts_digest, x), {"query_radius": outcome(
                lambda: tree.query_radius(x, r, sorted=srt, eps=eps, workers=workers))})
        else:
            c = q[int(op_rng.integers(0, m))] if m else np.zeros(dim, dtype)
            half = op_rng.random(dim) * pick(op_rng, (0.1, 0.5, 2.0))
            lo = (c - half).astype(dtype)
            hi = (c + half).astype(dtype)
            if op_rng.random() < 0.1:
                lo, hi = hi, lo
            if op_rng.random() < 0.1:
                lo[int(op_rng.integers(0, dim))] = pick(op_rng, (np.nan, -np.inf))
            p = {"op": "query_box", "lo": lo.tolist(), "hi": hi.tolist()}
            rec.add(f"kd{tree_no}/{j}", dict(base, **p), (pts_digest, lo, hi),
                    {"query_box": outcome(lambda: tree.query_box(lo, hi))})


def dynamic_tree_cases(rec: Recorder, quarrow, tree_no: int, spec: dict, seed: int) -> None:
    rng = np.random.default_rng([seed, 3, tree_no])
    dim, dtype, kind = spec["dim"], spec["dtype"], spec["kind"]
    kwargs = {"dtype": dtype, "leaf_size": spec["leaf"], "metric": spec["metric"]}
    if spec["capacity"] is not None:
        kwargs["capacity"] = spec["capacity"]
    base = dict(spec, tree=tree_no)
    tree = outcome(lambda: quarrow.DynamicKDTree(dim, **kwargs))
    if isinstance(tree, tuple):
        rec.add(f"dyn{tree_no}/build", dict(base, op="build"), None, {"build": tree})
        return
    added = np.zeros((0, dim), dtype)
    for step in range(spec["steps"]):
        batch = make_points(kind, int(pick(rng, (0, 1, 3, 10, 60, 300))), dim, dtype, rng)
        single = len(batch) == 1 and rng.random() < 0.5
        arg = batch[0] if single else batch
        out = {"add_points": outcome(lambda: tree.add_points(arg))}
        added = np.concatenate([added, batch])
        total = len(added)
        removals = rng.integers(0, total + 3, int(rng.integers(0, 1 + total // 4))) if total else []
        out["remove_point"] = [outcome(lambda i=int(i): tree.remove_point(i)) for i in removals]
        out["getters"] = [outcome(lambda name=name: getattr(tree, name))
                          for name in ("dim", "dtype", "leaf_size", "metric", "capacity",
                                       "n_active", "n_total", "removed_len")]
        q = make_queries(added, kind, int(pick(rng, (1, 7, 50))), rng)
        k = pick(rng, (1, 5, 17, total + 3))
        workers = pick(rng, (1, 4))
        eps = pick(rng, (0.0, 0.5))
        r = radius_for(added, q, spec["metric"], pick(rng, (2, 20)), rng)
        srt = bool(rng.random() < 0.6)
        out["query"] = outcome(lambda: tree.query(q, k=k, eps=eps, workers=workers))
        out["query_r"] = outcome(lambda: tree.query(q, k=k, r=r, workers=workers))
        out["query_radius"] = outcome(
            lambda: tree.query_radius(q, r, sorted=srt, eps=eps, workers=workers))
        p = {"op": "dynamic_step", "step": step, "added": len(batch), "single": bool(single),
             "removals": [int(i) for i in removals], "k": k, "r": r, "eps": eps,
             "workers": workers, "sorted": srt}
        rec.add(f"dyn{tree_no}/{step}", dict(base, **p), (batch, q), out)


def overflow_edge_points(n: int, dim: int, dtype: str, metric: str,
                         rng: np.random.Generator) -> np.ndarray:
    """Points whose distances from the origin reach the top of the dtype's range and from one
    another pass it, so that (1 + eps) times a lower bound overflows; a quarter near the
    origin, some rows copied (ties)."""
    top = float(np.finfo(dtype).max)
    scale = top / dim if metric == "l1" else np.sqrt(top / dim)
    pts = rng.uniform(-1, 1, (n, dim)) * scale
    pts[: n // 4] *= 1e-3
    if n > 8:
        pts[n - n // 8:] = pts[rng.integers(0, n - n // 8, n // 8)]
    return np.ascontiguousarray(pts, dtype=dtype)


def overflow_edge_cases(rec: Recorder, quarrow, no: int, spec: dict, seed: int) -> None:
    """Searches near the top of the range with every kind of eps, r and radius, for both
    classes: the unbounded ones (a k-nearest set still filling, r = inf, radius inf) must
    find every point at a finite distance whatever the eps."""
    rng = np.random.default_rng([seed, 5, no])
    n, dim, dtype, metric = spec["n"], spec["dim"], spec["dtype"], spec["metric"]
    pts = overflow_edge_points(n, dim, dtype, metric, rng)
    base = dict(spec, tree=no)
    if spec["cls"] == "KDTree":
        tree = outcome(lambda: quarrow.KDTree(pts, leaf_size=spec["leaf"], metric=metric))
    else:
        def grow():
            t = quarrow.DynamicKDTree(dim, dtype=dtype, leaf_size=spec["leaf"], metric=metric)
            for part in np.split(pts, [1, 3, n // 2]):
                t.add_points(part)
            t.remove_point(1)
            return t
        tree = outcome(grow)
    if isinstance(tree, tuple):
        rec.add(f"edge{no}/build", dict(base, op="build"), pts, {"build": tree})
        return
    top = float(np.finfo(dtype).max)
    q = np.concatenate([np.zeros((1, dim)), pts[rng.integers(0, n, 6)],
                        rng.uniform(-1, 1, (3, dim)) * pts.max()]).astype(dtype)
    q[-1, 0] = pick(rng, (np.nan, np.inf, -np.inf))
    eps_values = (0.0, 0.5, -0.5, 1e300, np.inf, -np.inf, np.nan)
    for j, eps in enumerate(eps_values):
        workers = (1, 4)[j % 2]
        for k in (1, 5, n + 3):
            for r in (None, np.inf, 0.9 * top, 1e39):
                p = {"op": "query", "k": k, "r": r, "eps": eps, "workers": workers}
                rec.add(f"edge{no}/q{j}/{k}/{r}", dict(base, **p), (pts, q), {"query": outcome(
                    lambda: tree.query(q, k=k, r=r, eps=eps, workers=workers))})
        for r in (np.inf, 0.9 * top):
            for srt in (True, False):
                p = {"op": "query_radius", "r": r, "sorted": srt, "eps": eps, "workers": workers}
                rec.add(f"edge{no}/r{j}/{r}/{srt}", dict(base, **p), (pts, q), {
                    "query_radius": outcome(
                        lambda: tree.query_radius(q, r, sorted=srt, eps=eps, workers=workers))})


def overflow_edge_specs(seed: int) -> list[dict]:
    rng = np.random.default_rng([seed, 6])
    specs = []
    for cls in ("KDTree", "DynamicKDTree"):
        for dtype in DTYPES:
            for metric in METRICS if cls == "KDTree" else METRICS[:3]:
                for dim, leaf in ((1, 1), (2, 10), (3, 1), (5, 4)):
                    specs.append({"cls": cls, "dtype": dtype, "metric": metric, "dim": dim,
                                  "leaf": leaf, "n": int(pick(rng, (40, 150, 600)))})
    return specs


def static_specs(seed: int, count: int) -> list[dict]:
    rng = np.random.default_rng([seed, 0])
    specs = []
    for i in range(count):
        n = int(pick(rng, (0, 1, 2, 3, 5, 8, 16, 33, 100, 257, 1000, 3000)))
        if rng.random() < 0.3:
            n = int(rng.integers(1, 4000))
        dim = int(pick(rng, (1, 2, 3, 3, 4, 5, 7, 8, 9, 16))) if i % 4 else int(rng.integers(1, 17))
        specs.append({
            "n": n, "dim": dim,
            "dtype": DTYPES[i % 2],
            "metric": METRICS[(i // 2) % 4],
            "kind": pick(rng, DATA_KINDS),
            "leaf": pick(rng, (1, 10, "n")),
            "threads": pick(rng, (None, 1, 2, 4)),
            "layout": pick(rng, ("C", "C", "C", "F", "reversed")),
            "m": int(pick(rng, (1, 5, 40, 200))),
            "ops": 6,
        })
    # The parallel builder and batches large enough for any reordering of rows.
    for i, n in enumerate((20_000, 50_000, 200_000)):
        for j, (dtype, metric) in enumerate((("float64", "l2"), ("float32", "l2_fma"),
                                             ("float64", "l1"))):
            specs.append({
                "n": n, "dim": (3, 2, 5)[(i + j) % 3], "dtype": dtype, "metric": metric,
                "kind": ("uniform", "clustered", "grid")[(i + j) % 3],
                "leaf": (10, 1, 10)[j], "threads": (None, 1, 4)[(i + 2 * j) % 3], "layout": "C",
                "m": (5_000, 20_000)[(i + j) % 2], "ops": 6,
            })
    return specs


def dynamic_specs(seed: int, count: int) -> list[dict]:
    rng = np.random.default_rng([seed, 4])
    return [{
        "dim": int(pick(rng, (1, 2, 3, 5, 8, 16))),
        "dtype": DTYPES[i % 2],
        # DynamicKDTree refuses l2_fma: one tree in eight checks that it still does.
        "metric": METRICS[3] if i % 8 == 7 else METRICS[(i // 2) % 3],
        "kind": pick(rng, DATA_KINDS),
        "leaf": pick(rng, (1, 10, 64)),
        "capacity": pick(rng, (None, None, 500)),
        "steps": 8,
    } for i in range(count)]


def record(out_path: str, seed: int, quick: bool, module_path: str | None) -> None:
    import quarrow

    if module_path and not os.path.abspath(quarrow.__file__).startswith(
            os.path.abspath(module_path) + os.sep):
        sys.exit(f"--module-path {module_path}: quarrow was imported from {quarrow.__file__}")
    static_count, dynamic_count = (1000, 100) if quick else (4000, 400)
    specs = static_specs(seed, static_count)
    if quick:
        specs = [s for s in specs if s["n"] <= 50_000]
    rec = Recorder()
    t0 = time.perf_counter()
    for no, spec in enumerate(specs):
        static_tree_cases(rec, quarrow, no, spec, seed)
    for no, spec in enumerate(dynamic_specs(seed, dynamic_count)):
        dynamic_tree_cases(rec, quarrow, no, spec, seed)
    for no, spec in enumerate(overflow_edge_specs(seed)):
        overflow_edge_cases(rec, quarrow, no, spec, seed)
    meta = {"seed": seed, "quick": quick, "module": getattr(quarrow, "__file__", "?"),
            "numpy": np.__version__, "seconds": round(time.perf_counter() - t0, 1)}
    np.savez_compressed(out_path, ids=np.array(rec.ids), params=np.array(rec.params),
                        inputs=np.array(rec.inputs), outputs=np.array(rec.outputs),
                        meta=np.array(json.dumps(meta)))
    print(f"recorded {len(rec.ids)} cases from {meta['module']} in {meta['seconds']} s "
          f"-> {out_path}")


def load(path: str) -> dict:
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


def compare(path_a: str, path_b: str, show: int) -> int:
    a, b = load(path_a), load(path_b)
    meta_a, meta_b = json.loads(str(a["meta"])), json.loads(str(b["meta"]))
    print(f"A: {path_a}: {len(a['ids'])} cases, {meta_a}")
    print(f"B: {path_b}: {len(b['ids'])} cases, {meta_b}")
    if list(a["ids"]) != list(b["ids"]) or list(a["params"]) != list(b["params"]):
        print("the records hold different case lists (other seed or --quick?): not comparable")
        return 2
    bad_inputs = np.flatnonzero(a["inputs"] != b["inputs"])
    if bad_inputs.size:
        print(f"{bad_inputs.size} cases had different inputs (numpy generators differ?), e.g. "
              f"{a['ids'][bad_inputs[0]]}: not comparable")
        return 2
    diff = np.flatnonzero(a["outputs"] != b["outputs"])
    if diff.size == 0:
        print(f"IDENTICAL: all {len(a['ids'])} cases")
        return 0
    sections = np.array([str(i).split("/")[0].rstrip("0123456789") for i in a["ids"]])
    counts = ", ".join(f"{name} {np.sum(sections[diff] == name)} of {np.sum(sections == name)}"
                       for name in dict.fromkeys(sections))
    print(f"DIFFERENT: {diff.size} of {len(a['ids'])} cases ({counts}); "
          f"first {min(show, diff.size)}:")
    for i in diff[:show]:
        oa = dict(kv.split("=") for kv in str(a["outputs"][i]).split(";"))
        ob = dict(kv.split("=") for kv in str(b["outputs"][i]).split(";"))
        names = [k for k in oa if oa.get(k) != ob.get(k)]
        print(f"  {a['ids'][i]} [{', '.join(names)}] {a['params'][i]}")
    return 1


def run_builds(dirs: list[str], seed: int, quick: bool, show: int) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for tag, d in zip("AB", dirs):
            path = os.path.join(tmp, f"{tag}.npz")
            cmd = [sys.executable, os.path.abspath(__file__), "--record", path, "--seed", str(seed)]
            if d != "-":
                cmd += ["--module-path", d]
            if quick:
                cmd.append("--quick")
            print(f"{tag}: {' '.join(cmd)}", flush=True)
            if subprocess.run(cmd).returncode != 0:
                print(f"{tag}: the recording run failed")
                return 2
            paths.append(path)
        return compare(paths[0], paths[1], show)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--record", metavar="OUT.npz")
    mode.add_argument("--compare", nargs=2, metavar=("A.npz", "B.npz"))
    mode.add_argument("--builds", nargs=2, metavar=("DIR_A", "DIR_B"))
    ap.add_argument("--module-path", metavar="DIR")
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--quick", action="store_true", help="about 30 s instead of minutes")
    ap.add_argument("--show", type=int, default=20, help="differing cases to list")
    args = ap.parse_args()
    faulthandler.enable()
    if args.module_path:
        sys.path.insert(0, os.path.abspath(args.module_path))
    if args.record:
        record(args.record, args.seed, args.quick, args.module_path)
        return 0
    if args.compare:
        return compare(*args.compare, args.show)
    return run_builds(args.builds, args.seed, args.quick, args.show)


if __name__ == "__main__":
    sys.exit(main())
