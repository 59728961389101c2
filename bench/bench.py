#!/usr/bin/env python3
"""quarrow against other k-d tree libraries: build, k-nearest, radius, per-call cost, memory.

Run from a venv with `pip install '.[bench]'`:

    python bench/bench.py            # full run (n = 1e5 and 1e6), writes bench/RESULTS.md
    python bench/bench.py --quick    # n = 1e5 only, fewer repeats
    python bench/bench.py --only dynamic   # DynamicKDTree rows only, spliced into RESULTS.md
    python bench/bench.py --only static    # static tree at 1e6 and 1e7 (1e5, 1e6 with --quick)

Times are medians of repeats, except in the static section at scale (minima of interleaved
rounds); ratios are peer time / quarrow time (above 1 means quarrow is faster). Every timed
answer is checked against the peers' answers; a mismatch is printed and the run exits
non-zero. quarrow's l2 distances are squared; the peers' Euclidean distances are squared
before comparing.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quarrow

SEED = 20261214
LEAF = 10
HERE = Path(__file__).resolve().parent

FAILURES: list[str] = []


def fail(msg: str) -> None:
    FAILURES.append(msg)
    print(f"\n!!!!! MISMATCH: {msg}\n", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- data

def make_points(kind: str, dim: int, n: int, rng: np.random.Generator) -> np.ndarray:
    """Points exactly representable in float32, returned as float64 so both dtypes see
    the same values and a float64-only peer answers for the float32 rows too."""
    if kind == "uniform":
        pts = rng.random((n, dim))
    elif kind == "clustered":
        centres = rng.random((64, dim))
        sigma = rng.uniform(0.005, 0.05, size=64)
        which = rng.integers(0, 64, size=n)
        pts = centres[which] + rng.standard_normal((n, dim)) * sigma[which, None]
    else:
        raise ValueError(kind)
    return pts.astype(np.float32).astype(np.float64)


# (label, kind, dim)
DATASETS = [
    ("uniform 3-D", "uniform", 3),
    ("clustered 3-D", "clustered", 3),
    ("uniform 2-D", "uniform", 2),
    ("uniform 8-D", "uniform", 8),
    ("uniform 16-D", "uniform", 16),
]


def query_count(n: int, dim: int, headline: bool) -> int:
    """Queries per k-nearest run: all n for the headline set, fewer where each query costs
    more (high dimension), so the whole run stays within minutes."""
    if headline:
        return n
    if dim <= 3:
        return min(n, 10**5)
    if dim <= 8:
        return 2000
    return 200 if n <= 10**5 else 100


def per_dtype(data64: np.ndarray, q64: np.ndarray):
    """(dtype, its name, data, queries) in float64, then in float32."""
    for dtype in (np.float64, np.float32):
        yield (dtype, np.dtype(dtype).name, np.ascontiguousarray(data64, dtype=dtype),
               np.ascontiguousarray(q64, dtype=dtype))


# ---------------------------------------------------------------- timing

def timed(fn, reps: int, budget: float):
    """Median wall time of up to `reps` calls (fewer once `budget` seconds are spent) and
    the last call's result."""
    times = []
    out = None
    spent = 0.0
    for _ in range(reps):
        out = None
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        times.append(dt)
        spent += dt
        if spent > budget:
            break
    return statistics.median(times), len(times), out


def interleaved_min(fns: dict, reps: int, keep=()):
    """Fastest wall time of each function over `reps` rounds, every round calling all of them
    in turn, so a slow spell of a shared machine falls on each alike. Returns the times and
    the last round's results of the functions named in `keep`; other results are dropped
    after their timing stops."""
    best = dict.fromkeys(fns, float("inf"))
    outs = {}
    for _ in range(reps):
        for name, fn in fns.items():
            outs[name] = None
            gc.collect()
            t0 = time.perf_counter()
            out = fn()
            best[name] = min(best[name], time.perf_counter() - t0)
            if name in keep:
                outs[name] = out
            del out
    return best, outs


def radius_for_hits(data64: np.ndarray, sample: np.ndarray, hits: int) -> float:
    """Radius within which the sample's rows have `hits` points on average: r bisected
    against the sorted distances of each row's max(400, 4 * hits) nearest neighbours."""
    from scipy.spatial import cKDTree
    ref = cKDTree(data64, leafsize=LEAF)
    dist = ref.query(sample, k=max(400, 4 * hits), workers=-1)[0]
    del ref
    lo, hi = 0.0, float(dist[:, -1].max())
    for _ in range(60):
        r = 0.5 * (lo + hi)
        if np.mean(np.sum(dist < r, axis=1)) < hits:
            lo = r
        else:
            hi = r
    return hi


# ---------------------------------------------------------------- libraries

def peers_available():
    have = {}
    try:
        from scipy.spatial import cKDTree
        have["cKDTree"] = cKDTree
    except ImportError:
        pass
    try:
        from sklearn.neighbors import KDTree as SKTree
        have["sklearn"] = SKTree
    except ImportError:
        pass
    try:
        from pykdtree.kdtree import KDTree as PKTree
        have["pykdtree"] = PKTree
    except ImportError:
        pass
    return have


PEERS = peers_available()
PEER_ORDER = [p for p in ("cKDTree", "sklearn", "pykdtree") if p in PEERS]
F64_ONLY = {"cKDTree", "sklearn"}


def omp_limit(n_threads):
    """Context limiting OpenMP threads (pykdtree's parallel query); None = no limit."""
    from threadpoolctl import threadpool_limits
    return threadpool_limits(limits=n_threads, user_api="openmp")


def build(lib: str, data: np.ndarray, threads=None):
    if lib == "quarrow":
        return quarrow.KDTree(data, leaf_size=LEAF, threads=threads)
    if lib == "cKDTree":
        return PEERS[lib](data, leafsize=LEAF)
    if lib == "sklearn":
        return PEERS[lib](data, leaf_size=LEAF)
    if lib == "pykdtree":
        return PEERS[lib](data, leafsize=LEAF)
    raise ValueError(lib)


def knn(lib: str, tree, q: np.ndarray, k: int, workers: int):
    """k nearest as (squared distances float64 (m, k), indices int64 (m, k))."""
    if lib == "quarrow":
        d, i = tree.query(q, k=k, workers=workers)
        return d, i
    if lib == "cKDTree":
        d, i = tree.query(q, k=[k] if k == 1 else k, workers=workers)
        return d, i
    if lib == "sklearn":
        d, i = tree.query(q, k=k)
        return d, i
    if lib == "pykdtree":
        with omp_limit(1 if workers == 1 else None):
            d, i = tree.query(q, k=k, sqr_dists=True)
        if k == 1:
            d, i = d[:, None], i[:, None]
        return d, i
    raise ValueError(lib)


def normalise_knn(lib, out):
    d, i = out
    d = np.asarray(d, dtype=np.float64)
    if lib in ("cKDTree", "sklearn"):
        d = d * d
    return d, np.asarray(i, dtype=np.int64)


def radius(lib: str, tree, q: np.ndarray, r: float, workers: int):
    """Unsorted radius results; r is Euclidean (quarrow gets r**2)."""
    if lib == "quarrow":
        idx, _ = tree.query_radius(q, r * r, sorted=False, workers=workers)
        return idx
    if lib == "cKDTree":
        return tree.query_ball_point(q, r, workers=workers, return_sorted=False)
    if lib == "sklearn":
        return tree.query_radius(q, r)
    raise ValueError(lib)


# ---------------------------------------------------------------- checks

def tolerance(dtype):
    return (1e-4, 1e-12) if dtype == np.float32 else (1e-9, 1e-15)


def check_knn(label, data64, q64, qd, qi, pd, pi, dtype) -> bool:
    """quarrow (qd, qi) against a peer's (pd, pi), both squared distances. Distances must
    agree per slot; where index sets differ, quarrow's indices must really lie at the
    distances it reported (a tie or near-tie permutation)."""
    rtol, atol = tolerance(dtype)
    n = data64.shape[0]
    if qd.shape != pd.shape or qi.shape != pi.shape:
        fail(f"{label}: shapes {qd.shape}/{qi.shape} vs {pd.shape}/{pi.shape}")
        return False
    if np.any(qi < 0) or np.any(qi >= n):
        fail(f"{label}: index out of range")
        return False
    close = np.isclose(qd, pd, rtol=rtol, atol=atol)
    if not close.all():
        r, c = np.argwhere(~close)[0]
        fail(f"{label}: {int((~close).sum())} distances differ, first row {r} slot {c}: "
             f"quarrow {qd[r, c]!r} vs peer {pd[r, c]!r}")
        return False
    qs, ps = np.sort(qi, axis=1), np.sort(pi, axis=1)
    if np.any(qs[:, 1:] == qs[:, :-1]):
        fail(f"{label}: repeated index within a row")
        return False
    rows = np.flatnonzero((qs != ps).any(axis=1))
    if rows.size:
        diff = data64[qi[rows]] - q64[rows, None, :]
        true = np.einsum("ijk,ijk->ij", diff, diff)
        ok = np.isclose(true, qd[rows], rtol=rtol, atol=atol)
        if not ok.all():
            bad = rows[np.flatnonzero(~ok.all(axis=1))[0]]
            fail(f"{label}: row {bad}: indices {qi[bad].tolist()} vs peer {pi[bad].tolist()} "
                 f"and the distances do not support a tie")
            return False
    return True


def flatten_ragged(lists):
    """(counts, row-major indices sorted within each row) from a sequence of index lists."""
    counts = np.fromiter((len(a) for a in lists), dtype=np.int64, count=len(lists))
    if counts.sum():
        flat = np.concatenate([np.asarray(a, dtype=np.int64) for a in lists])
    else:
        flat = np.empty(0, dtype=np.int64)
    rows = np.repeat(np.arange(len(lists)), counts)
    order = np.lexsort((flat, rows))
    return counts, flat[order]


def check_radius(label, data64, q64, r, ours, theirs, dtype) -> bool:
    """Same index set per row, except points whose distance is within rounding of r
    (quarrow's bound is strict on the squared radius, the peers' is <= on the Euclidean)."""
    qc, qf = flatten_ragged(ours)
    pc, pf = flatten_ragged(theirs)
    if np.array_equal(qc, pc) and np.array_equal(qf, pf):
        return True
    rtol = 1e-4 if dtype == np.float32 else 1e-9
    r2 = r * r
    qoff = np.concatenate([[0], np.cumsum(qc)])
    poff = np.concatenate([[0], np.cumsum(pc)])
    for row in np.flatnonzero((qc != pc) | np.array(
            [not np.array_equal(qf[qoff[j]:qoff[j + 1]], pf[poff[j]:poff[j + 1]])
             for j in range(len(qc))])):
        a = set(qf[qoff[row]:qoff[row + 1]].tolist())
        b = set(pf[poff[row]:poff[row + 1]].tolist())
        for idx in a ^ b:
            d2 = float(np.sum((data64[idx] - q64[row]) ** 2))
            if abs(d2 - r2) > rtol * r2:
                fail(f"{label}: row {row}: point {idx} at squared distance {d2!r} "
                     f"(r^2 = {r2!r}) is in only one answer")
                return False
    return True


# ---------------------------------------------------------------- benches

def fmt_t(t):
    if t is None:
        return "—"
    if t >= 100:
        return f"{t:.0f}"
    if t >= 1:
        return f"{t:.2f}"
    if t >= 0.01:
        return f"{t:.3f}"
    return f"{t * 1e3:.2f} ms"


def ratio(peer, ours):
    if peer is None or ours is None or ours <= 0:
        return "—"
    return f"{peer / ours:.2f}×"


class Bench:
    def __init__(self, quick: bool):
        self.quick = quick
        self.build_rows = []
        self.knn_rows = []
        self.radius_rows = []
        self.call_rows = []
        self.mem_rows = []
        self.append_rows = []
        self.forest_knn_rows = []
        self.slot_rows = []
        self.grow_rows = []
        self.static_build_rows = []
        self.static_knn_rows = []
        self.static_radius_rows = []
        self.static_info = {}

    def reps(self, n):
        if self.quick:
            return 3, 2.0
        return (3, 3.0) if n <= 10**5 else (3, 6.0)

    def run_dataset(self, label, kind, dim, n):
        rng = np.random.default_rng([SEED, dim, n, len(kind)])
        data64 = make_points(kind, dim, n, rng)
        headline = kind == "uniform" and dim == 3
        m = query_count(n, dim, headline)
        q64 = make_points(kind, dim, m, rng)
        reps, budget = self.reps(n)

        r = radius_for_hits(data64, q64[: min(m, 500)], 20)
        m_rad = min(m, 3 * 10**4)

        peer_cache = {}  # float64-only peers' timings and answers, reused by the float32 rows
        for dtype, dname, data, q in per_dtype(data64, q64):
            tag = f"{label} n={n:.0e} {dname}"
            print(f"== {tag} (m={m})", flush=True)

            # build
            trees = {}
            row = {"data": label, "n": n, "dtype": dname}
            for name, threads in (("quarrow t=1", 1), ("quarrow t=all", None)):
                t, _, tree = timed(lambda: build("quarrow", data, threads), reps, budget)
                row[name] = t
                trees.setdefault("quarrow", tree)
                del tree
            for p in PEER_ORDER:
                if dtype == np.float32 and p in F64_ONLY:
                    row[p] = peer_cache[("build", p)]
                    trees[p] = peer_cache[("tree", p)]
                    row[p + " f64"] = True
                    continue
                t, _, tree = timed(lambda: build(p, data), reps, budget)
                row[p] = t
                trees[p] = tree
                if p in F64_ONLY:
                    peer_cache[("build", p)] = t
                    peer_cache[("tree", p)] = tree
            self.build_rows.append(row)

            # k nearest
            for k in (1, 10):
                for workers in (1, -1):
                    krow = {"data": label, "n": n, "m": m, "dtype": dname, "k": k,
                            "workers": workers, "ok": True}
                    t, _, out = timed(lambda: knn("quarrow", trees["quarrow"], q, k, workers),
                                      reps, budget)
                    krow["quarrow"] = t
                    qd, qi = normalise_knn("quarrow", out)
                    del out
                    for p in PEER_ORDER:
                        w = 1 if p == "sklearn" else workers
                        key = ("knn", p, k, w)
                        if dtype == np.float32 and p in F64_ONLY:
                            t, (pd, pi) = peer_cache[key]
                            krow[p + " f64"] = True
                        elif p == "sklearn" and workers == -1 and ("knn", p, k, 1, dname) in peer_cache:
                            t, (pd, pi) = peer_cache[("knn", p, k, 1, dname)]
                        else:
                            qp = q64 if p in F64_ONLY else q
                            t, _, out = timed(lambda: knn(p, trees[p], qp, k, w), reps, budget)
                            pd, pi = normalise_knn(p, out)
                            del out
                            if p in F64_ONLY:
                                peer_cache[key] = (t, (pd, pi))
                            if p == "sklearn":
                                peer_cache[("knn", p, k, 1, dname)] = (t, (pd, pi))
                        krow[p] = t
                        if p == "sklearn" and workers != 1:
                            krow["sklearn 1thr"] = True
                        good = check_knn(f"{tag} k={k} workers={workers} vs {p}",
                                         data64, q64, qd, qi, pd, pi, dtype)
                        krow["ok"] &= good
                    self.knn_rows.append(krow)
                    print(f"   k={k:2d} workers={workers:2d}: " + "  ".join(
                        f"{p} {fmt_t(krow.get(p))}" for p in ["quarrow"] + PEER_ORDER), flush=True)

            # radius
            qr, qr64 = q[:m_rad], q64[:m_rad]
            for workers in (1, -1):
                rrow = {"data": label, "n": n, "m": m_rad, "dtype": dname, "r": r,
                        "workers": workers, "ok": True}
                t, _, ours = timed(lambda: radius("quarrow", trees["quarrow"], qr, r, workers),
                                   reps, budget)
                rrow["quarrow"] = t
                rrow["mean"] = float(np.mean([len(a) for a in ours]))
                for p in ("cKDTree", "sklearn"):
                    if p not in PEERS or (p == "sklearn" and workers != 1):
                        continue
                    key = ("radius", p, workers)
                    if dtype == np.float32:
                        t, theirs = peer_cache[key]
                        rrow[p + " f64"] = True
                    else:
                        t, _, theirs = timed(lambda: radius(p, trees[p], qr64, r, workers),
                                             reps, budget)
                        peer_cache[key] = (t, theirs)
                    rrow[p] = t
                    rrow["ok"] &= check_radius(f"{tag} radius workers={workers} vs {p}",
                                               data64, qr64, r, ours, theirs, dtype)
                del ours
                self.radius_rows.append(rrow)
            del trees
        peer_cache.clear()
        gc.collect()

    def run_call_cost(self):
        rng = np.random.default_rng([SEED, 7])
        data = make_points("uniform", 3, 1000, rng)
        rows = make_points("uniform", 3, 10**4, rng)
        ours = quarrow.KDTree(data, leaf_size=LEAF)
        reps = 3 if self.quick else 5

        def loop_q():
            return [ours.query(x) for x in rows]

        t, _, res = timed(loop_q, reps, 10.0)
        out = {"quarrow": t / len(rows)}
        qd = np.array([float(d[0]) for d, _ in res])
        qi = np.array([int(i[0]) for _, i in res])
        for p in PEER_ORDER:
            tree = build(p, data)
            if p == "cKDTree":
                fn = lambda: [tree.query(x) for x in rows]
            elif p == "sklearn":
                fn = lambda: [tree.query(x[None, :], k=1) for x in rows]
            else:
                def fn():
                    # one thread: an OpenMP team per single-row call only adds start-up cost
                    with omp_limit(1):
                        return [tree.query(x[None, :], k=1, sqr_dists=True) for x in rows]
            t, _, res = timed(fn, reps, 10.0)
            out[p] = t / len(rows)
            pd = np.array([float(np.ravel(d)[0]) for d, _ in res])
            pi = np.array([int(np.ravel(i)[0]) for _, i in res])
            if p in F64_ONLY:
                pd = pd * pd
            check_knn(f"one-row query vs {p}", data, rows, qd[:, None], qi[:, None],
                      pd[:, None], pi[:, None], np.float64)
        self.call_rows.append(out)

    def run_memory(self, n):
        rng = np.random.default_rng([SEED, 3, n, 99])
        data64 = make_points("uniform", 3, n, rng)
        with tempfile.TemporaryDirectory() as tmp:
            for dtype in (np.float64, np.float32):
                path = os.path.join(tmp, f"pts_{np.dtype(dtype).name}.npy")
                np.save(path, data64.astype(dtype))
                row = {"n": n, "dtype": np.dtype(dtype).name}
                libs = [("quarrow t=1", "quarrow", 1), ("quarrow t=all", "quarrow", None)]
                libs += [(p, p, None) for p in PEER_ORDER]
                for name, lib, threads in libs:
                    if dtype == np.float32 and lib in F64_ONLY:
                        row[name] = None
                        continue
                    cmd = [sys.executable, __file__, "--mem-child", lib, path,
                           json.dumps(threads)]
                    res = subprocess.run(cmd, capture_output=True, text=True)
                    if res.returncode != 0:
                        fail(f"memory child {name} {dtype} failed: {res.stderr[-500:]}")
                        row[name] = None
                        continue
                    row[name] = json.loads(res.stdout.strip().splitlines()[-1])
                self.mem_rows.append(row)
                print(f"== memory {row}", flush=True)


    # ------------------------------------------------------------ DynamicKDTree

    def run_dynamic(self, n):
        """Appending n uniform 3-D points (one call per point, batches of 1000, one batch),
        k nearest on the grown forest against a static KDTree on the same live points, the
        query time split over the forest's slots, and growing with a query after every
        batch of 10^4 points against rebuilding a cKDTree each time."""
        rng = np.random.default_rng([SEED, 3, n, 5])
        data64 = make_points("uniform", 3, n, rng)
        q64 = make_points("uniform", 3, n, rng)
        reps, budget = self.reps(n)
        removed = np.sort(rng.choice(n, n // 10, replace=False))
        live = np.setdiff1d(np.arange(n), removed)

        for dtype, dname, data, q in per_dtype(data64, q64):
            tag = f"DynamicKDTree uniform 3-D n={n:.0e} {dname}"
            print(f"== {tag}", flush=True)

            def grow(step):
                tree = quarrow.DynamicKDTree(3, dtype=dname, leaf_size=LEAF)
                if step == 1:
                    for row in data:
                        tree.add_points(row)
                else:
                    for s in range(0, n, step):
                        tree.add_points(data[s:s + step])
                return tree

            row = {"n": n, "dtype": dname}
            for name, step, r in (("one call per point", 1, 1), ("batches of 1000", 1000, reps),
                                  ("one batch", n, reps)):
                t, _, tree = timed(lambda: grow(step), r, budget)
                row[name] = n / t
                if tree.n_total != n:
                    fail(f"{tag} {name}: n_total {tree.n_total}")
                if step == 1000:
                    forest = tree
                del tree
            self.append_rows.append(row)
            print("   append points/s: " + "  ".join(
                f"{k} {row[k]:,.0f}" for k in ("one call per point", "batches of 1000",
                                                "one batch")), flush=True)

            static_all = quarrow.KDTree(data, leaf_size=LEAF)
            static_live = quarrow.KDTree(data[live], leaf_size=LEAF)
            for case in ("all points", "10% removed"):
                if case == "10% removed":
                    for idx in removed:
                        forest.remove_point(int(idx))
                    static, index_of = static_live, live
                else:
                    static, index_of = static_all, None
                for k in (1, 10):
                    for workers in (1, -1):
                        t_f, _, (fd, fi) = timed(lambda: forest.query(q, k=k, workers=workers),
                                                 reps, budget)
                        t_s, _, (sd, si) = timed(lambda: static.query(q, k=k, workers=workers),
                                                 reps, budget)
                        si = si.astype(np.int64) if index_of is None else index_of[si]
                        ok = check_knn(f"{tag} {case} k={k} workers={workers} vs KDTree",
                                       data64, q64, fd.astype(np.float64), fi.astype(np.int64),
                                       sd.astype(np.float64), si, dtype)
                        self.forest_knn_rows.append({
                            "n": n, "m": len(q), "dtype": dname, "case": case, "k": k,
                            "workers": workers, "forest": t_f, "static": t_s, "ok": ok})
                        print(f"   {case} k={k:2d} workers={workers:2d}: forest {fmt_t(t_f)} "
                              f"static {fmt_t(t_s)} ({t_f / t_s:.2f}×)", flush=True)
                        del fd, fi, sd
            del forest, static_all, static_live
            gc.collect()

        self.run_slot_split(data64, q64[: min(n, 10**5)])
        self.run_grow_and_query(data64, q64[:1000])

    def run_slot_split(self, data64, q64):
        """Query time per slot of the forest of n points (float64, workers=1, fastest of 5
        runs). The smallest j slots of that forest hold the same points as a forest of its
        last S_j points, and a search visits the slots smallest first, so the time on that
        smaller forest is the time of the full forest's first j slots."""
        n = len(data64)
        sizes = [1 << b for b in range(n.bit_length()) if n >> b & 1]
        for k in (1, 10):
            times, prev = [], 0.0
            for j in range(1, len(sizes) + 1):
                part = data64[n - sum(sizes[:j]):]
                tree = quarrow.DynamicKDTree(3, dtype="float64", leaf_size=LEAF)
                tree.add_points(part)
                # The fastest of several runs: the split subtracts two times, so it
                # takes the least disturbed figure of each.
                t = min(timed(lambda: tree.query(q64, k=k), 1, 0.0)[0] for _ in range(5))
                times.append(max(t - prev, 0.0))
                prev = t
            self.slot_rows.append({"n": n, "m": len(q64), "k": k, "sizes": sizes,
                                   "times": times, "total": prev})
            print(f"   slot split k={k}: " + "  ".join(
                f"2^{s.bit_length() - 1} {fmt_t(t)}" for s, t in zip(sizes, times)), flush=True)

    def run_grow_and_query(self, data64, q64, step=10_000, k=10):
        """Grow to n points in batches of `step`, querying after each batch: the forest
        against rebuilding a cKDTree over everything added so far (float64, workers=-1)."""
        if "cKDTree" not in PEERS:
            return
        n = len(data64)
        cKDTree = PEERS["cKDTree"]

        def forest_run():
            tree = quarrow.DynamicKDTree(3, dtype="float64", leaf_size=LEAF)
            outs = []
            for s in range(0, n, step):
                tree.add_points(data64[s:s + step])
                outs.append(tree.query(q64, k=k, workers=-1))
            return outs

        def ckdtree_run():
            outs = []
            for s in range(0, n, step):
                tree = cKDTree(data64[:s + step], leafsize=LEAF)
                outs.append(tree.query(q64, k=k, workers=-1))
            return outs

        t_f, _, ours = timed(forest_run, 1, 0.0)
        t_c, _, theirs = timed(ckdtree_run, 1, 0.0)
        ok = True
        for j, (a, b) in enumerate(zip(ours, theirs)):
            qd, qi = normalise_knn("quarrow", a)
            pd, pi = normalise_knn("cKDTree", b)
            ok &= check_knn(f"grow-and-query step {j} vs cKDTree", data64, q64, qd, qi, pd, pi,
                            np.float64)
        self.grow_rows.append({"n": n, "step": step, "m": len(q64), "k": k, "forest": t_f,
                               "cKDTree": t_c, "ok": ok})
        print(f"   grow-and-query: forest {fmt_t(t_f)} cKDTree rebuilds {fmt_t(t_c)} "
              f"({t_c / t_f:.1f}×)", flush=True)

    def dynamic_tables(self) -> str:
        out = ["### DynamicKDTree\n",
               "Appends time a fresh forest grown to n points. k nearest runs on the forest "
               "grown in batches of 1000, first with every point live, then after removing a "
               "random 10 % of them, against a static `KDTree` built over the same live points "
               "(answers checked as above, the static tree's indices mapped to the dataset's). "
               "Grow-and-query appends batches of 10^4 points up to n and runs 1000 queries "
               "(k = 10, workers=-1) after each append; the workaround rebuilds a cKDTree over "
               "all points so far before each query batch (one run each).\n"]
        if self.append_rows:
            out.append("Appending uniform 3-D points to an empty forest (points per second; "
                       "higher is better):\n")
            names = ["one call per point", "batches of 1000", "one batch"]
            hdr = ["n", "dtype"] + names
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            for r in self.append_rows:
                out.append("| " + " | ".join([f"{r['n']:.0e}", r["dtype"]] +
                                             [f"{r[nm]:,.0f}" for nm in names]) + " |")
        if self.forest_knn_rows:
            out.append("\nk nearest on the forest grown in batches of 1000, and on a static "
                       "`KDTree` built over the same live points (seconds for m queries; "
                       "ratio = forest / static, lower is better):\n")
            hdr = ["n", "m", "dtype", "points", "k", "workers", "forest", "KDTree", "ratio",
                   "check"]
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            for r in self.forest_knn_rows:
                out.append("| " + " | ".join([
                    f"{r['n']:.0e}", f"{r['m']:.0e}", r["dtype"], r["case"], str(r["k"]),
                    str(r["workers"]), fmt_t(r["forest"]), fmt_t(r["static"]),
                    f"{r['forest'] / r['static']:.2f}×",
                    "ok" if r["ok"] else "**MISMATCH**"]) + " |")
        if self.slot_rows:
            r0 = self.slot_rows[0]
            out.append(f"\nWhere a forest query's time goes, slot by slot in search order "
                       f"(n = {r0['n']:.0e}, float64, {r0['m']:.0e} queries, workers=1, fastest of 5 runs; "
                       f"seconds and share of the total):\n")
            hdr = ["k"] + [f"slot {s.bit_length() - 1} ({s:,} pts)" for s in r0["sizes"]] + [
                "total"]
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            for r in self.slot_rows:
                cells = [str(r["k"])] + [f"{fmt_t(t)} ({t / r['total']:.0%})" for t in r["times"]]
                out.append("| " + " | ".join(cells + [fmt_t(r["total"])]) + " |")
        if self.grow_rows:
            out.append("\nGrowing to n points in batches, with a query batch after each append "
                       "(seconds in all; ratio = cKDTree / forest, higher is better):\n")
            hdr = ["n", "batch", "queries per step", "k", "DynamicKDTree", "cKDTree rebuilt",
                   "ratio", "check"]
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            for r in self.grow_rows:
                out.append("| " + " | ".join([
                    f"{r['n']:.0e}", f"{r['step']:,}", f"{r['m']:,}", str(r["k"]),
                    fmt_t(r["forest"]), fmt_t(r["cKDTree"]), ratio(r["cKDTree"], r["forest"]),
                    "ok" if r["ok"] else "**MISMATCH**"]) + " |")
        return "\n".join(out) + "\n"

    # ------------------------------------------------------------ static tree at scale

    STATIC_HEADING = "### Static tree: k-nearest at scale, build, sorted radius"

    def run_static(self):
        """Uniform 3-D float64 points at two sizes (10^6 and 10^7; 10^5 and 10^6 with
        --quick): serial builds against pykdtree and cKDTree, quarrow's parallel build
        against its serial one, single-thread k nearest for k = 1, 10, 100 against every
        peer, and at the smaller size sorted against unsorted radius rows of about 200
        hits. Every time is the minimum of interleaved rounds."""
        scale = 10 if self.quick else 1
        sizes = (10**5, 10**6) if self.quick else (10**6, 10**7)
        reps, reps_radius = (2, 3) if self.quick else (5, 7)
        m_knn = {1: 2 * 10**5 // scale, 10: 2 * 10**5 // scale, 100: 2 * 10**4 // scale}
        m_radius = 2 * 10**4 // scale
        self.static_info = {"reps": reps, "reps_radius": reps_radius, "m_radius": m_radius,
                            "cpus": os.cpu_count(), "affinity": len(os.sched_getaffinity(0))}
        peers = [p for p in ("pykdtree", "cKDTree") if p in PEERS]
        for n in sizes:
            rng = np.random.default_rng([SEED, 3, n, 17])
            data = make_points("uniform", 3, n, rng)
            q64 = make_points("uniform", 3, max(m_knn.values()), rng)
            tag = f"static uniform 3-D n={n:.0e} float64"
            print(f"== {tag}", flush=True)

            def serial_peer(p):
                with omp_limit(1):
                    return build(p, data)

            fns = {"quarrow t=1": lambda: build("quarrow", data, 1),
                   "quarrow t=8": lambda: build("quarrow", data, 8),
                   "quarrow t=all": lambda: build("quarrow", data, None)}
            fns.update({p: (lambda p=p: serial_peer(p)) for p in peers})
            times, trees = interleaved_min(fns, reps, keep=["quarrow t=1"] + peers)
            trees["quarrow"] = trees.pop("quarrow t=1")
            if "sklearn" in PEERS:
                trees["sklearn"] = build("sklearn", data)
            self.static_build_rows.append({"n": n, **times})
            print("   build: " + "  ".join(f"{nm} {fmt_t(t)}" for nm, t in times.items()),
                  flush=True)

            for k, m in m_knn.items():
                q = q64[:m]
                fns = {lib: (lambda lib=lib: knn(lib, trees[lib], q, k, 1))
                       for lib in ["quarrow"] + PEER_ORDER}
                times, outs = interleaved_min(fns, reps, keep=fns)
                qd, qi = normalise_knn("quarrow", outs.pop("quarrow"))
                ok = True
                for p in PEER_ORDER:
                    pd, pi = normalise_knn(p, outs.pop(p))
                    ok &= check_knn(f"{tag} k={k} workers=1 vs {p}", data, q, qd, qi, pd, pi,
                                    np.float64)
                    del pd, pi
                del qd, qi
                self.static_knn_rows.append({"n": n, "m": m, "k": k, "ok": ok, **times})
                print(f"   k={k:3d} m={m}: " + "  ".join(
                    f"{lib} {fmt_t(t)}" for lib, t in times.items()), flush=True)

            if n == sizes[0]:
                self.run_sorted_radius(data, q64[:m_radius], trees, reps_radius)
            del trees
            gc.collect()

    def run_sorted_radius(self, data, q, trees, reps, hits=200):
        """quarrow's radius rows with about `hits` hits each, sorted against unsorted (one
        thread). Both answers must hold the same indices per row, the sorted one in ascending
        distance; the unsorted one is checked against cKDTree."""
        n = len(data)
        tag = f"static radius n={n:.0e} float64"
        r = radius_for_hits(data, q[:500], hits)
        tree = trees["quarrow"]
        fns = {"sorted": lambda: tree.query_radius(q, r * r, sorted=True, workers=1),
               "unsorted": lambda: tree.query_radius(q, r * r, sorted=False, workers=1)}
        times, outs = interleaved_min(fns, reps, keep=fns)
        (si, sd), (ui, _) = outs["sorted"], outs["unsorted"]
        ok = True
        sc, sf = flatten_ragged(si)
        uc, uf = flatten_ragged(ui)
        if not (np.array_equal(sc, uc) and np.array_equal(sf, uf)):
            fail(f"{tag}: sorted and unsorted rows hold different indices")
            ok = False
        unordered = [j for j, d in enumerate(sd) if np.any(d[1:] < d[:-1])]
        if unordered:
            fail(f"{tag}: {len(unordered)} sorted rows out of order, first row {unordered[0]}")
            ok = False
        if "cKDTree" in trees:
            theirs = radius("cKDTree", trees["cKDTree"], q, r, -1)
            ok &= check_radius(f"{tag} unsorted vs cKDTree", data, q, r, ui, theirs,
                               np.float64)
        self.static_radius_rows.append({"n": n, "m": len(q), "r": r, "ok": ok,
                                        "mean": float(np.mean(uc)), **times})
        print(f"   radius r={r:.4g} mean hits {np.mean(uc):.1f}: sorted {fmt_t(times['sorted'])}"
              f"  unsorted {fmt_t(times['unsorted'])}", flush=True)

    def static_tables(self) -> str:
        info = self.static_info
        out = [f"{self.STATIC_HEADING}\n",
               "- Uniform 3-D float64 points, drawn once per n (and rounded to float32 values "
               f"like every set above) from a seed derived from {SEED}; every library gets the "
               "same points and the same queries, fresh points from the same distribution in "
               "random order.",
               f"- Each time is the minimum of {info['reps']} rounds ({info['reps_radius']} for "
               "the radius rows), each round running every contender once in turn: the "
               "machine is shared with other tenants, and the fastest of interleaved runs is "
               "the figure their load disturbs least. Ratios are peer / quarrow, so above 1 "
               "means quarrow is faster.",
               "- One thread throughout the k-nearest and serial build rows: quarrow "
               "`workers=1` and `threads=1`, cKDTree `workers=1`, pykdtree's OpenMP limited "
               "to one thread with threadpoolctl (query and build), scikit-learn as is (its "
               "query is serial). Each library's tree is the last one of its build rounds "
               "(scikit-learn's is built once, untimed) and answers every k; answers are "
               "checked as above.",
               f"- Cores: `os.cpu_count()` = {info['cpus']}, usable by this process "
               f"(`os.sched_getaffinity`) = {info['affinity']}. quarrow `threads=8` builds on "
               "a pool of 8 threads made for the build, `threads=None` on the process-wide "
               "pool (one thread per core).",
               f"- Radius rows: {info['m_radius']:.0e} queries, r chosen from 500 of them so "
               "that the mean hit count is about 200 (quarrow gets r²), quarrow alone with "
               "`workers=1`. Both answers hold the same indices per row, the sorted one in "
               "ascending distance; the unsorted one is checked against cKDTree.\n"]

        out.append("k nearest, one thread (seconds for m queries; ratio = peer / quarrow):\n")
        hdr = ["n", "m", "k", "quarrow"] + PEER_ORDER + ["check"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.static_knn_rows:
            cells = [f"{r['n']:.0e}", f"{r['m']:.0e}", str(r["k"]), fmt_t(r["quarrow"])]
            cells += [f"{fmt_t(r.get(p))} ({ratio(r.get(p), r['quarrow'])})"
                      for p in PEER_ORDER]
            cells.append("ok" if r["ok"] else "**MISMATCH**")
            out.append("| " + " | ".join(cells) + " |")

        peers = [p for p in ("pykdtree", "cKDTree") if p in PEERS]
        out.append("\nSerial build (seconds; ratio = peer / quarrow `threads=1`):\n")
        hdr = ["n", "quarrow threads=1"] + [f"{p} (1 thread)" if p == "pykdtree" else p
                                            for p in peers]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.static_build_rows:
            cells = [f"{r['n']:.0e}", fmt_t(r["quarrow t=1"])]
            cells += [f"{fmt_t(r.get(p))} ({ratio(r.get(p), r['quarrow t=1'])})" for p in peers]
            out.append("| " + " | ".join(cells) + " |")

        out.append(f"\nquarrow parallel build (seconds; speed-up = `threads=1` time / this "
                   f"time; {info['cpus']} cores, {info['affinity']} usable):\n")
        hdr = ["n", "threads=1", "threads=8", "threads=None", "speed-up threads=8",
               "speed-up threads=None"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.static_build_rows:
            t1 = r["quarrow t=1"]
            out.append("| " + " | ".join([
                f"{r['n']:.0e}", fmt_t(t1), fmt_t(r["quarrow t=8"]), fmt_t(r["quarrow t=all"]),
                ratio(t1, r["quarrow t=8"]), ratio(t1, r["quarrow t=all"])]) + " |")

        out.append("\n`query_radius`, sorted against unsorted rows (quarrow, one thread; seconds "
                   "for m rows; ratio = sorted / unsorted, the cost of sorting):\n")
        hdr = ["n", "m", "r", "mean hits", "sorted=True", "sorted=False", "ratio", "check"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.static_radius_rows:
            out.append("| " + " | ".join([
                f"{r['n']:.0e}", f"{r['m']:.0e}", f"{r['r']:.4g}", f"{r['mean']:.1f}",
                fmt_t(r["sorted"]), fmt_t(r["unsorted"]), ratio(r["sorted"], r["unsorted"]),
                "ok" if r["ok"] else "**MISMATCH**"]) + " |")
        return "\n".join(out) + "\n"

    # ------------------------------------------------------------ tables

    def tables(self) -> str:
        out = []
        peers = PEER_ORDER
        out.append("### Build (seconds; ratio = peer / quarrow t=1, peer / quarrow t=all)\n")
        hdr = ["data", "n", "dtype", "quarrow t=1", "quarrow t=all"] + peers
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.build_rows:
            cells = [r["data"], f"{r['n']:.0e}", r["dtype"], fmt_t(r["quarrow t=1"]),
                     fmt_t(r["quarrow t=all"])]
            for p in peers:
                f64 = " (f64)" if r.get(p + " f64") else ""
                cells.append(f"{fmt_t(r.get(p))}{f64} ({ratio(r.get(p), r['quarrow t=1'])} / "
                             f"{ratio(r.get(p), r['quarrow t=all'])})")
            out.append("| " + " | ".join(cells) + " |")

        out.append("\n### k nearest (seconds for m queries; ratio = peer / quarrow)\n")
        hdr = ["data", "n", "m", "dtype", "k", "workers", "quarrow"] + peers + ["check"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.knn_rows:
            cells = [r["data"], f"{r['n']:.0e}", f"{r['m']:.0e}", r["dtype"], str(r["k"]),
                     str(r["workers"]), fmt_t(r["quarrow"])]
            for p in peers:
                note = " (f64)" if r.get(p + " f64") else ""
                note += " (1 thread)" if r.get(p + " 1thr") else ""
                cells.append(f"{fmt_t(r.get(p))}{note} ({ratio(r.get(p), r['quarrow'])})")
            cells.append("ok" if r["ok"] else "**MISMATCH**")
            out.append("| " + " | ".join(cells) + " |")

        cores = len(os.sched_getaffinity(0))
        out.append(f"\n### quarrow k nearest, parallel efficiency (time at workers=1 / time at "
                   f"workers=-1 / {cores} cores)\n")
        hdr = ["data", "n", "m", "dtype", "k", "workers=1", "workers=-1", "speed-up", "efficiency"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        serial = {(r["data"], r["n"], r["dtype"], r["k"]): r["quarrow"]
                  for r in self.knn_rows if r["workers"] == 1}
        for r in self.knn_rows:
            t1 = serial.get((r["data"], r["n"], r["dtype"], r["k"]))
            if r["workers"] != -1 or t1 is None:
                continue
            up = t1 / r["quarrow"]
            out.append("| " + " | ".join([
                r["data"], f"{r['n']:.0e}", f"{r['m']:.0e}", r["dtype"], str(r["k"]),
                fmt_t(t1), fmt_t(r["quarrow"]), f"{up:.2f}×", f"{up / cores:.2f}"]) + " |")

        out.append("\n### Radius (seconds for m queries, unsorted results; ratio = peer / quarrow)\n")
        rp = [p for p in ("cKDTree", "sklearn") if p in PEERS]
        hdr = ["data", "n", "m", "dtype", "r", "mean hits", "workers", "quarrow"] + rp + ["check"]
        out.append("| " + " | ".join(hdr) + " |")
        out.append("|" + "---|" * len(hdr))
        for r in self.radius_rows:
            cells = [r["data"], f"{r['n']:.0e}", f"{r['m']:.0e}", r["dtype"], f"{r['r']:.4g}",
                     f"{r['mean']:.1f}", str(r["workers"]), fmt_t(r["quarrow"])]
            for p in rp:
                if p not in r:
                    cells.append("—")
                    continue
                note = " (f64)" if r.get(p + " f64") else ""
                cells.append(f"{fmt_t(r[p])}{note} ({ratio(r[p], r['quarrow'])})")
            cells.append("ok" if r["ok"] else "**MISMATCH**")
            out.append("| " + " | ".join(cells) + " |")

        if self.call_rows:
            out.append("\n### One-row query cost (µs per call; 10^4 calls, tree of 1000 uniform "
                       "3-D float64 points, k=1; ratio = peer / quarrow)\n")
            hdr = ["quarrow"] + peers
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            c = self.call_rows[0]
            cells = [f"{c['quarrow'] * 1e6:.2f}"]
            cells += [f"{c[p] * 1e6:.2f} ({ratio(c[p], c['quarrow'])})" for p in peers]
            out.append("| " + " | ".join(cells) + " |")

        if self.mem_rows:
            out.append("\n### Build memory, uniform 3-D (MiB; peak RSS growth during the build "
                       "/ RSS kept by the tree; each in a fresh process)\n")
            names = ["quarrow t=1", "quarrow t=all"] + peers
            hdr = ["n", "dtype"] + names
            out.append("| " + " | ".join(hdr) + " |")
            out.append("|" + "---|" * len(hdr))
            for r in self.mem_rows:
                cells = [f"{r['n']:.0e}", r["dtype"]]
                for nm in names:
                    v = r.get(nm)
                    cells.append("— (float64 only)" if v is None else
                                 f"{v['peak'] / 2**20:.1f} / {v['kept'] / 2**20:.1f}")
                out.append("| " + " | ".join(cells) + " |")
        return "\n".join(out) + "\n"


# ---------------------------------------------------------------- memory child

def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def mem_child(lib: str, path: str, threads_json: str) -> None:
    threads = json.loads(threads_json)
    data = np.load(path)
    # Touch the libraries' code first so imports don't count as the build.
    small = data[:1000].copy()
    if lib in ("cKDTree", "sklearn"):
        small = small.astype(np.float64)
    build(lib, small, threads) if lib == "quarrow" else build(lib, small)
    del small
    gc.collect()
    try:  # reset the peak-RSS mark so the data load's peak doesn't hide the build's
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    base = _status_kb("VmRSS")
    tree = build(lib, data, threads) if lib == "quarrow" else build(lib, data)
    peak = _status_kb("VmHWM")
    kept = _status_kb("VmRSS")
    assert tree is not None
    print(json.dumps({"peak": peak - base, "kept": kept - base}))


# ---------------------------------------------------------------- machine

def machine_info() -> str:
    model, flags = "unknown", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model == "unknown":
                    model = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    isa = ", ".join(f"{name}: {'yes' if flag in flags else 'no'}"
                    for name, flag in (("AVX2", "avx2"), ("AVX-512F", "avx512f"), ("FMA", "fma")))
    versions = [f"numpy {np.__version__}"]
    for mod in ("scipy", "sklearn", "pykdtree", "quarrow"):
        try:
            if mod == "pykdtree":
                from importlib.metadata import version
                v = version("pykdtree")
            elif mod == "quarrow":
                from importlib.metadata import version
                v = version("quarrow")
            else:
                v = __import__(mod).__version__
        except Exception:
            v = "not installed"
        versions.append(f"{mod} {v}")
    try:
        from threadpoolctl import threadpool_info
        blas = [f"{i['internal_api']} {i.get('architecture', '')}".strip()
                for i in threadpool_info() if i["user_api"] == "blas"]
    except Exception:
        blas = []
    lines = [
        f"- CPU: {model}",
        f"- Cores (os.cpu_count): {os.cpu_count()}",
        f"- Instruction sets: {isa}",
        f"- Python {platform.python_version()} on {platform.system()} {platform.release()}",
        f"- Versions: {', '.join(versions)}",
    ]
    if blas:
        lines.append(f"- BLAS kernels seen: {', '.join(sorted(set(blas)))} (not used by any tree)")
    return "\n".join(lines)


def exit_status(elapsed: float) -> int:
    """Prints the run time; 1 (and a note) when any answer check failed, else 0."""
    print(f"total {elapsed:.0f} s")
    if FAILURES:
        print(f"\n{len(FAILURES)} MISMATCH(ES) — see above", file=sys.stderr)
        return 1
    return 0


def write_only(section: str, args, elapsed: float) -> int:
    """Prints one section (its first line is its heading) and puts it in place of that
    section of bench/RESULTS.md, which runs up to the next heading of its level or above
    (appended to the results when the file has none)."""
    heading = section.split("\n", 1)[0]
    section = section.replace(
        heading + "\n",
        f"{heading}\n\nRun: `python bench/bench.py --only {args.only}"
        f"{' --quick' if args.quick else ''}` "
        f"({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {elapsed:.0f} s).\n", 1)
    print()
    print(section)
    path = HERE / "RESULTS.md"
    if not args.no_write and path.exists():
        text = path.read_text()
        start = text.find(heading + "\n")
        if start < 0:
            end = text.find("\n## MISMATCHES")
            start = end = len(text) if end < 0 else end
            section = "\n" + section
        else:
            ends = [e for e in (text.find("\n## ", start), text.find("\n### ", start))
                    if e >= 0]
            end = min(ends, default=len(text))
        path.write_text(text[:start] + section + text[end:])
        print(f"wrote {path}")
    return exit_status(elapsed)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="n = 1e5 only, fewer repeats")
    ap.add_argument("--no-write", action="store_true", help="don't write bench/RESULTS.md")
    ap.add_argument("--only", choices=["dynamic", "static"],
                    help="run only the DynamicKDTree rows (dynamic) or the static tree's rows "
                         "at scale (static) and replace their section of bench/RESULTS.md")
    ap.add_argument("--mem-child", nargs=3, metavar=("LIB", "NPY", "THREADS"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.mem_child:
        mem_child(*args.mem_child)
        return 0

    missing = [p for p in ("cKDTree", "sklearn", "pykdtree") if p not in PEERS]
    if missing:
        print(f"warning: peers not installed: {', '.join(missing)}", file=sys.stderr)

    start = time.perf_counter()
    b = Bench(args.quick)
    n_top = 10**5 if args.quick else 10**6
    if args.only == "dynamic":
        b.run_dynamic(n_top)
        return write_only(b.dynamic_tables(), args, time.perf_counter() - start)
    if args.only == "static":
        b.run_static()
        return write_only(b.static_tables(), args, time.perf_counter() - start)
    sizes = [10**5] if args.quick else [10**5, 10**6]
    for n in sizes:
        for label, kind, dim in DATASETS:
            b.run_dataset(label, kind, dim, n)
    b.run_call_cost()
    b.run_memory(n_top)
    b.run_dynamic(n_top)
    b.run_static()
    elapsed = time.perf_counter() - start

    tables = b.tables() + "\n" + b.dynamic_tables() + "\n" + b.static_tables()
    print()
    print(tables)
    if not args.no_write:
        text = [
            "# quarrow benchmark results\n",
            f"Run: `python bench/bench.py{' --quick' if args.quick else ''}` "
            f"({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {elapsed:.0f} s), "
            f"seed {SEED}, leaf size {LEAF} for every library.\n",
            "## Machine\n",
            machine_info() + "\n",
            "## Method\n",
            "- Times are medians of up to 3 repeats (fewer once a measurement "
            "has used its time budget); ratios are peer / quarrow, so above 1 means quarrow "
            "is faster.",
            "- Queries are fresh points from the data's distribution. m queries per run: all n "
            "for uniform 3-D, at most 1e5 for the other 2-D/3-D sets, 2000 for 8-D and "
            "200 (n = 1e5) or 100 (n = 1e6) for 16-D; radius runs use at most 3e4 queries.",
            "- Points are drawn once and rounded to float32, so the float64 and float32 rows "
            "hold the same values. cKDTree and scikit-learn only take float64: their float32 "
            "rows (marked f64) repeat their float64 time, and their float64 answers are what "
            "quarrow's float32 answers are checked against.",
            "- quarrow `workers=1` runs on the calling thread and `workers=-1` on every core; "
            "cKDTree gets the same `workers`; pykdtree's OpenMP query is limited to one thread "
            "with threadpoolctl for `workers=1` and left at its default (all cores) for "
            "`workers=-1`; scikit-learn has no parallel query and is reported single-threaded. "
            "pykdtree is asked for squared distances (`sqr_dists=True`), like quarrow.",
            "- One-row cost: pykdtree runs with one OpenMP thread there (a thread team per "
            "single-row call only adds start-up cost).",
            "- cKDTree keeps its default build (balanced median split); quarrow `t=1` is "
            "`threads=1`, `t=all` is `threads=None` (process-wide pool).",
            "- Memory: quarrow keeps its own copy of the points (included in its figure); "
            "cKDTree, scikit-learn and pykdtree keep a reference to the caller's array when "
            "its dtype and layout fit, so the data is not in theirs.",
            "- Radius r is chosen from a sample of the queries so that the mean hit count is "
            "about 20; quarrow gets r² (its l2 radius is squared).",
            "- Every row is checked: distances per slot (squared, relative tolerance 1e-9 for "
            "float64, 1e-4 for float32), index sets per row with tie permutations allowed only "
            "where the points really lie at the reported distances; radius index sets equal "
            "except for points within rounding of r.",
            "- Absolute times move with whatever else the machine runs; ratios from the same "
            "run are the figure to read.\n",
            "## Results\n",
            tables,
        ]
        if FAILURES:
            text.append("\n## MISMATCHES\n\n" + "\n".join(f"- {f}" for f in FAILURES) + "\n")
        (HERE / "RESULTS.md").write_text("\n".join(text))
        print(f"wrote {HERE / 'RESULTS.md'}")
    return exit_status(elapsed)


if __name__ == "__main__":
    sys.exit(main())
