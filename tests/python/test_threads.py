"""Threads: the interpreter lock, concurrent queries, fork safety, silence."""

import threading
import time

import numpy as np
import pytest

import quarrow
from conftest import points, run_python


@pytest.fixture(scope="module")
def big():
    data = points(300000, 8, seed=1)
    return quarrow.KDTree(data), data


def runs_without_the_lock(call):
    """True when the main thread ran during the middle half of one call(),
    made on another thread."""
    span = {}
    ready = threading.Event()

    def worker():
        ready.set()
        start = time.perf_counter()
        call()
        span["start"], span["end"] = start, time.perf_counter()

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()
    ticks = []
    while thread.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0)
    thread.join()
    duration = span["end"] - span["start"]
    assert duration > 0.005, "the call is too short to tell"
    lo = span["start"] + 0.25 * duration
    hi = span["end"] - 0.25 * duration
    return any(lo < t < hi for t in ticks)


@pytest.mark.parametrize("what", ["build", "query", "query_radius", "query_box"])
def test_interpreter_lock_is_released(big, what):
    tree, data = big
    x = points(3000, 8, seed=2)
    calls = {
        "build": lambda: quarrow.KDTree(data, threads=1),
        "query": lambda: tree.query(x, k=8),
        "query_radius": lambda: tree.query_radius(x, 0.05),
        "query_box": lambda: tree.query_box(np.zeros(8), np.ones(8)),
    }
    assert runs_without_the_lock(calls[what])


@pytest.mark.parametrize("workers", [(1, 1), (-1, -1), (2, -1), (3, 1)])
def test_two_threads_query_one_tree(big, workers):
    tree, _ = big
    x = points(1500, 8, seed=3)
    want_knn = tree.query(x, k=5)
    want_rad = tree.query_radius(x, 0.08)
    barrier = threading.Barrier(2)
    results = [None, None]
    errors = []

    def worker(slot):
        try:
            barrier.wait()
            out = []
            for _ in range(3):
                out.append(tree.query(x, k=5, workers=workers[slot]))
                out.append(tree.query_radius(x, 0.08, workers=workers[slot]))
            results[slot] = out
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for out in results:
        for j in range(0, len(out), 2):
            for g, w in zip(out[j], want_knn):
                np.testing.assert_array_equal(g, w)
            for g_list, w_list in zip(out[j + 1], want_rad):
                for g, w in zip(g_list, w_list):
                    np.testing.assert_array_equal(g, w)


def test_fork_after_pool_use():
    # The parent uses the process-wide pool and a per-call pool, then forks
    # children (multiprocessing's fork start method) that query with
    # workers=-1 and workers=2. None of them may hang, and each child gets a
    # working pool of its own (worker threads, not a silently serial loop).
    proc = run_python(
        """
        import multiprocessing as mp
        import os
        import numpy as np
        import quarrow

        rng = np.random.default_rng(0)
        data = rng.random((100000, 3))
        x = rng.random((100000, 3))
        tree = quarrow.KDTree(data, threads=None)
        want = tree.query(x, k=4, workers=-1)
        tree.query(x, k=4, workers=2)

        def child(workers):
            d, i = tree.query(x, k=4, workers=workers)
            threads = len(os.listdir("/proc/self/task"))
            built = quarrow.KDTree(data, threads=None if workers == -1 else 2)
            d2, i2 = built.query(x[:1000], k=4, workers=workers)
            same = (np.array_equal(i, want[1]) and np.array_equal(d, want[0])
                    and np.array_equal(i2, want[1][:1000]))
            return same and threads > 1

        ctx = mp.get_context("fork")
        for round_ in range(2):
            with ctx.Pool(2) as pool:
                print(pool.map(child, [-1, 2, -1, 2], chunksize=1))
            # The parent's pools still work after each fork.
            assert np.array_equal(tree.query(x, k=4, workers=-1)[1], want[1])
            assert np.array_equal(tree.query(x, k=4, workers=3)[1], want[1])
        p = ctx.Process(target=child, args=(2,))
        p.start()
        p.join(60)
        print(p.exitcode)
        """,
        timeout=180,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[True, True, True, True]"] * 2 + ["0"]
    assert proc.stderr == ""


DAEMON_CALLS = {
    "query": "lambda: tree.query(x, k=4, workers=w)",
    "query_radius": "lambda: tree.query_radius(x, 0.001, workers=w)",
    "query_box": "lambda: tree.query_box(np.zeros(4), np.full(4, 0.5))",
    "construction": "lambda: quarrow.KDTree(data, threads=(1, None, 2)[w % 3])",
    "forest query": "lambda: forest.query(x, k=4, workers=w)",
    "forest query_radius": "lambda: forest.query_radius(x, 0.001, workers=w)",
}


@pytest.mark.parametrize("call", sorted(DAEMON_CALLS))
def test_exit_while_daemon_threads_are_inside_calls(call):
    # At shutdown the interpreter ends each daemon thread that tries to take
    # the lock back after its native work; the process must exit cleanly.
    proc = run_python(
        f"""
        import threading, time
        import numpy as np
        import quarrow

        data = np.random.default_rng(0).random((20000, 4))
        tree = quarrow.KDTree(data)
        forest = quarrow.DynamicKDTree(4, dtype="float64")
        forest.add_points(data)
        x = data[:2000]

        def loop(w):
            call = {DAEMON_CALLS[call]}
            while True:
                call()

        for w in (1, -1, 2, 4):
            threading.Thread(target=loop, args=(w,), daemon=True).start()
        time.sleep(0.3)
        print("done")
        """,
        timeout=60,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")


def test_forks_while_parent_threads_use_the_pool():
    # Parent threads keep the process-wide pool and per-call pools busy while
    # the main thread forks. Every child queries and builds with parallel
    # settings, then exits normally or through os._exit; none may hang (each
    # is killed after a timeout and counted) and all get the parent's results.
    proc = run_python(
        """
        import os, signal, sys, threading, time, warnings
        import numpy as np
        import quarrow

        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        data = np.random.default_rng(0).random((20000, 3))
        x = data[:2000]
        tree = quarrow.KDTree(data)
        want = tree.query(x, k=3)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                tree.query(x, k=3, workers=-1)
                quarrow.KDTree(data[:8000])
                tree.query(x[:500], k=3, workers=2)

        threads = [threading.Thread(target=busy) for _ in range(3)]
        for t in threads:
            t.start()
        hung = failed = 0
        for j in range(60):
            pid = os.fork()
            if pid == 0:
                d, i = tree.query(x, k=3, workers=(-1, 4)[j % 2])
                rebuilt = quarrow.KDTree(data, threads=(None, 3)[j % 2])
                ok = (np.array_equal(d, want[0]) and np.array_equal(i, want[1])
                      and np.array_equal(rebuilt.query(x, k=3)[1], want[1]))
                if j % 3 == 0:
                    os._exit(0 if ok else 1)
                sys.exit(0 if ok else 1)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    failed += status != 0
                    break
                if time.monotonic() > deadline:
                    hung += 1
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.005)
        stop.set()
        for t in threads:
            t.join()
        print(hung, failed)
        """,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", "0"]


def test_nothing_reaches_stderr():
    proc = run_python(
        """
        import numpy as np
        import quarrow
        data = np.random.default_rng(0).random((30000, 4)).astype(np.float32)
        for threads in (None, 1, 2, 64, 10**6, 4294967295):
            tree = quarrow.KDTree(data, threads=threads)
        for workers in (1, -1, 2, 1000, 10**9):
            tree.query(data[:500], k=3, workers=workers)
            tree.query_radius(data[:500], 0.01, workers=workers)
        tree.query(data[:0], k=3, workers=5)
        tree.query_box(np.zeros(4, np.float32), np.ones(4, np.float32))
        try:
            tree.query(data[:1], k=2**62)
        except MemoryError:
            pass
        try:
            tree.query(data[:1, :2])
        except ValueError:
            pass
        try:
            tree.query(data[:0], k=2**61)
        except ValueError:
            pass
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
