"""Throughput of chunk_text against a straightforward pure-Python windowing.

    python bench/chunk_text_bench.py [--megabytes 32] [--window 256] [--overlap 32]

Both sides split the same generated text into the same windows; the script checks
that they agree and prints MB/s for each and the ratio, all measured in this run.
`python -m bench` runs the same measurement through `measure`.
"""

from __future__ import annotations

import argparse
import random
import statistics
import time

try:
    from quillfen import chunk_text
except ImportError:  # the package's optional Python dependencies are missing
    from _quillfen_ext import chunk_text


def python_windows(text: str, window: int, overlap: int) -> list[tuple[str, int, int]]:
    tokens = text.split()
    stride = window - overlap
    out = []
    start = 0
    while tokens:
        stop = min(start + window, len(tokens))
        out.append((" ".join(tokens[start:stop]), start, stop))
        if stop == len(tokens):
            break
        start += stride
    return out


def make_text(megabytes: float, seed: int = 7) -> str:
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
                  for _ in range(20000)]
    parts, size = [], 0
    target = int(megabytes * 1e6)
    while size < target:
        sentence = " ".join(rng.choices(vocabulary, k=rng.randint(5, 25))) + ".\n"
        parts.append(sentence)
        size += len(sentence)
    return "".join(parts)


def best_of(repeats: int, fn) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(megabytes: float, window: int = 256, overlap: int = 32, repeats: int = 3) -> dict:
    """MB/s of chunk_text and of the pure-Python windowing on the same text, same run."""
    text = make_text(megabytes)
    mb = len(text.encode()) / 1e6
    native = [(c.text, c.start_token, c.end_token) for c in chunk_text(text, window, overlap)]
    assert native == python_windows(text, window, overlap), "outputs differ"
    t_native = best_of(repeats, lambda: chunk_text(text, window, overlap))
    t_python = best_of(repeats, lambda: python_windows(text, window, overlap))
    return {"megabytes": mb, "chunks": len(native), "native_seconds": t_native, "python_seconds": t_python}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=32.0)
    parser.add_argument("--window", type=int, default=256)
    parser.add_argument("--overlap", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    r = measure(args.megabytes, args.window, args.overlap, args.repeats)
    mb, t_native, t_python = r["megabytes"], r["native_seconds"], r["python_seconds"]
    print(f"text: {mb:.1f} MB, window {args.window}, overlap {args.overlap}, {r['chunks']} chunks")
    print(f"chunk_text      : {mb / t_native:8.1f} MB/s  (median {t_native * 1e3:.1f} ms)")
    print(f"pure Python     : {mb / t_python:8.1f} MB/s  (median {t_python * 1e3:.1f} ms)")
    print(f"speed-up        : {t_python / t_native:8.2f}x")


if __name__ == "__main__":
    main()
