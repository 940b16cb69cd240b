"""Wall-clock timing shared by the benchmark scripts."""

import statistics
import time


def wall_times(fn, repeats):
    """Seconds taken by each of `repeats` calls of fn()."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def median_seconds(fn, repeats):
    return statistics.median(wall_times(fn, repeats))


def best_seconds(fn, repeats):
    return min(wall_times(fn, repeats))
