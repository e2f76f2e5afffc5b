"""Cost of an end-of-episode frame's record text (`arena.frame_text`) against
NumPy's `array2string(frame, separator=",")`, which it reproduces byte for
byte, measured side by side in one run.

Frames: a 64x64x3 uint8 picture (summarised to its corners), a 1000-element
int16 array (the largest laid out in full) and a float32 picture (left to
NumPy: the cost of the check on top of NumPy's own). Prints medians of
several rounds and the ratio; no threshold is asserted.
Run: PYTHONPATH=src python bench/frame_text.py
"""

import statistics
import time

import numpy as np

from orvanta_train.env.arena import frame_text

ROUNDS = 7
CALLS = 300


def per_call(fn, frame):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn(frame)
    return (time.perf_counter() - start) / CALLS


def numpy_text(frame):
    return np.array2string(frame, separator=",")


def main():
    rng = np.random.default_rng(0)
    picture = rng.integers(0, 256, size=(64, 64, 3), dtype=np.uint8)
    frames = {
        "64x64x3 uint8": picture,
        "1000 int16 (10x100)": rng.integers(-999, 999, size=(10, 100), dtype=np.int16),
        "64x64x3 float32 (NumPy's)": picture.astype(np.float32),
    }
    for name, frame in frames.items():
        assert frame_text(frame) == numpy_text(frame), name
        numpy_us, fast_us = [], []
        for _ in range(ROUNDS):
            numpy_us.append(per_call(numpy_text, frame) * 1e6)
            fast_us.append(per_call(frame_text, frame) * 1e6)
        n, f = statistics.median(numpy_us), statistics.median(fast_us)
        print(f"{name:28s} numpy.array2string {n:8.1f} us   frame_text {f:8.1f} us   ratio {f / n:.3f}")


if __name__ == "__main__":
    main()
