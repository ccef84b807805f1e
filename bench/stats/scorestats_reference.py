"""Reference for the score statistics benchmark: numpy and scipy compute the same results.

Reads N float64 scores from argv[1], writes percentile ranks, nine levels and standard scores
(3 x N float64) to argv[2], and prints its timings in milliseconds as "name ms" lines.
"""
import sys
import time

import numpy as np
from scipy.stats import rankdata


def timed(name, f):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        out = f()
        ms = (time.perf_counter() - t0) * 1000
        best = ms if best is None else min(best, ms)
    print(f"{name} {best:.1f}", flush=True)
    return out


def percentile_ranks(s):
    n = len(s)
    d = 100 if n < 2000 else 1000
    srt = np.sort(s)
    j = np.arange(1, d, dtype=np.int64)
    pos = np.minimum((j * n + d - 1) // d, n - 1)
    t = srt[pos]
    inner = np.searchsorted(t[1:], s, side="left") + 2
    r = np.where(s < t[0], 1, np.where(s >= t[-1], d, inner)).astype(np.float64)
    return r / 10.0 if n >= 2000 else r


def standard(s):
    return (s - s.mean()) / s.std(ddof=1)


def levels(s):
    z = standard(s)
    bounds = [-1.75, -1.25, -0.75, -0.25, 0.25, 0.75, 1.25]
    return (np.digitize(z, bounds) + 1 + (z > 1.75)).astype(np.float64)


scores = np.fromfile(sys.argv[1], dtype=np.float64)
timed("scipy_rankdata", lambda: rankdata(scores))
pr = timed("numpy_percentile_ranks", lambda: percentile_ranks(scores))
lv = timed("numpy_nine_levels", lambda: levels(scores))
z = timed("numpy_standard_scores", lambda: standard(scores))
np.concatenate([pr, lv, z]).astype(np.float64).tofile(sys.argv[2])
