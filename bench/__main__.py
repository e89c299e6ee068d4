"""python -m bench [--smoke | --quick | --full | --scale] [--cpp/--no-cpp] [--real-model/--no-real-model]

Runs every section, prints one table and writes bench/results/results_<mode>.md and
.json plus dense_recall_qps_<mode>.png. Exits non-zero when a section fails, or in
--smoke mode when the sparse quality figures leave the collection's README baseline.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
import traceback

try:
    # The usearch wheel's compiled module, once loaded, makes a later `import onnxruntime`
    # crash the interpreter (seen with usearch 2.26 and onnxruntime 1.32); loaded in the
    # other order both work. The dense rows import usearch before the embedder rows run.
    import onnxruntime  # noqa: F401
except ImportError:
    pass

from .common import CONFIGS, Row, make_dataset

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")


def fmt(x) -> str:
    if x is None:
        return ""
    if isinstance(x, float):
        if x != x:
            return "nan"
        a = abs(x)
        if a >= 1000:
            return f"{x:,.0f}"
        if a >= 100:
            return f"{x:.1f}"
        if a >= 1:
            return f"{x:.3f}"
        return f"{x:.4f}"
    return str(x)


HEADER = ["section", "measurement", "value", "unit", "baseline", "baseline value", "ratio", "note"]


def as_cells(row: Row) -> list[str]:
    return [row.section, row.name, fmt(row.value), row.unit, row.baseline, fmt(row.baseline_value),
            (fmt(row.ratio) + "x") if row.ratio is not None else "", row.note]


def markdown(rows: list[Row], meta: dict) -> str:
    lines = [f"# quillfen benchmark ({meta['mode']})", "",
             f"{meta['when']}; {meta['machine']}; total {meta['seconds']:.0f} s. "
             "Ratio = value / baseline value, both measured in this run.", "",
             "| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in as_cells(row)) + " |")
    return "\n".join(lines) + "\n"


def console(rows: list[Row]) -> str:
    cells = [HEADER] + [as_cells(r) for r in rows]
    widths = [min(max(len(c[i]) for c in cells), cap) for i, cap in enumerate((18, 58, 10, 12, 40, 14, 9, 200))]
    out = []
    for j, c in enumerate(cells):
        out.append("  ".join(c[i].ljust(widths[i]) if i < 7 else c[i] for i in range(len(HEADER))))
        if j == 0:
            out.append("  ".join("-" * w for w in widths[:7]) + "  ----")
    return "\n".join(out)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description="quillfen benchmark harness")
    mode = parser.add_mutually_exclusive_group()
    for name in CONFIGS:
        mode.add_argument(f"--{name}", dest="mode", action="store_const", const=name)
    parser.add_argument("--cpp", action=argparse.BooleanOptionalAction, default=None,
                        help="build and run the C++ programs (default: on, off for --smoke)")
    parser.add_argument("--real-model", action=argparse.BooleanOptionalAction, default=None,
                        help="quality rows with every installed catalogue model, with and without stemming (off by "
                             "default: embedding SciFact takes 5 to 15 minutes per model on 2 cores the first time; "
                             "vectors are cached)")
    parser.add_argument("--sparse-baseline", metavar="REVISION",
                        help="also build the C++ sparse index benchmark from this git revision and run it on the "
                             "same databases, for before-and-after rows (build/bench-baseline-REVISION)")
    parser.add_argument("--only", default="", help="comma-separated sections to run: "
                        "ingest,dense,sparse,peers,latency,open,build,memory,edits,writes,quality,embedders,chunk,cpp,"
                        "builds,cluster (cpp-sparse: only the C++ sparse index rows of cpp)")
    parser.add_argument("--baseline-python", default="", metavar="PYTHON",
                        help="section builds: an interpreter with another quillfen build installed, measured "
                             "against this one in the same run (the section is skipped without it)")
    args = parser.parse_args(argv)
    cfg = CONFIGS[args.mode or "quick"]
    if args.cpp is not None:
        cfg.run_cpp = args.cpp
    if args.real_model is not None:
        cfg.real_model = args.real_model
    if args.sparse_baseline:
        cfg.extra["sparse_baseline"] = args.sparse_baseline
    only = {s for s in args.only.split(",") if s}
    os.makedirs(RESULTS, exist_ok=True)

    from . import quality
    if cfg.mode == "smoke":
        quality.self_check()

    started = time.perf_counter()
    rows: list[Row] = []
    failures: list[str] = []
    problems: list[str] = []  # sparse quality off the README baseline (the quality section)
    workdir = tempfile.mkdtemp(prefix="quillfen_bench_")
    main_db = os.path.join(workdir, "main.db")

    def section(name: str, fn):
        if only and name not in only:
            return
        print(f"[{time.perf_counter() - started:6.1f} s] {name} ...", flush=True)
        try:
            got = fn()
            rows.extend(got)
        except Exception:
            failures.append(name)
            traceback.print_exc()
            rows.append(Row(name, "FAILED", None, "", note="see the traceback above"))

    try:
        print(f"mode {cfg.mode}: {cfg.n} chunks x {cfg.dim} dims, {cfg.queries} queries; work dir {workdir}",
              flush=True)
        data = make_dataset(cfg)
        if cfg.mode == "scale":
            # A million chunks: the scale section alone, which builds its own databases.
            from . import scale
            only = {"scale"}
            section("scale", lambda: scale.run(cfg, data, workdir))
            raise _ScaleDone
        from . import build, cpp, dense, ingest, peers, search

        needs_db = not only or only & {"dense", "sparse", "latency", "open", "memory", "cpp", "cpp-sparse", "build"}
        if needs_db and "ingest" not in only and only:
            # Sections that search need the main database, which ingestion writes.
            from .common import make_documents
            from .common import ext as _ext
            engine = _ext().NativeEngine(main_db, cfg.dim)
            for lo in range(0, cfg.n, 10_000):
                engine.add_documents(make_documents(data.texts[lo:lo + 10_000], data.vectors[lo:lo + 10_000], lo),
                                     threads=os.cpu_count() or 1)
            del engine
        section("ingest", lambda: ingest.run(cfg, data, workdir, main_db))
        section("dense", lambda: dense.run(cfg, data, workdir, main_db, RESULTS)[0])
        section("sparse", lambda: search.run_sparse(cfg, data, main_db))
        section("peers", lambda: peers.run(cfg, data))
        section("latency", lambda: search.run_latency(cfg, data, main_db))
        section("open", lambda: search.run_open(cfg, main_db))
        section("build", lambda: build.run(cfg, data, workdir, main_db))
        section("memory", lambda: search.run_memory(cfg, data, main_db))
        from . import edits
        section("edits", lambda: edits.run(cfg, data, workdir))
        from . import writes
        section("writes", lambda: writes.run(cfg, data, workdir))

        def quality_rows():
            models: list = []
            if cfg.real_model:
                from .embedders import load_models
                models, why = load_models()
                if not models:
                    print(f"real embedding models unavailable: {why}", flush=True)
            got, found = quality.run(cfg, strict=cfg.mode == "smoke", models=models)
            problems.extend(found)
            if cfg.real_model and not models:
                got.append(Row(quality.SECTION, "real sentence-embedding model", None, "", note=f"skipped: {why}"))
            return got

        section("quality", quality_rows)

        def embedder_rows():
            from . import embedders
            from .quality import DATA_ROOT, load_collection

            if os.path.exists(os.path.join(DATA_ROOT, "scifact", "corpus.jsonl")):
                corpus = load_collection("scifact")[0]
                texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
            else:
                texts = list(data.texts)
            return embedders.run(cfg, texts)

        section("embedders", embedder_rows)
        if "cpp-sparse" in only and "cpp" not in only:
            # The sparse index program alone (its rows are part of "cpp").
            section("cpp-sparse", lambda: cpp.run_sparse_only(cfg, data, workdir, main_db))
        elif cfg.run_cpp:
            section("cpp", lambda: cpp.run(cfg, data, workdir, main_db))
        else:
            rows.append(Row("8 components", "C++ programs", None, "", note="not run in this mode (--cpp to run)"))
        section("chunk", lambda: chunk_rows(cfg))
        from . import builds
        section("builds", lambda: builds.run(cfg, data, args.baseline_python))
        from . import cluster
        section("cluster", lambda: cluster.run(cfg, data))
    except _ScaleDone:
        pass
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    seconds = time.perf_counter() - started
    meta = {"mode": cfg.mode, "when": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "seconds": seconds,
            "machine": f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}",
            "config": {k: v for k, v in vars(cfg).items() if k != "extra"}, "failures": failures}
    print()
    print(console(rows))
    md = markdown(rows, meta)
    with open(os.path.join(RESULTS, f"results_{cfg.mode}.md"), "w", encoding="utf-8") as f:
        f.write(md)
    with open(os.path.join(RESULTS, f"results_{cfg.mode}.json"), "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "rows": [r.as_dict() for r in rows]}, f, indent=1, default=str)
    print(f"\nwrote bench/results/results_{cfg.mode}.md, .json ({seconds:.0f} s)")
    if failures:
        print(f"FAILED sections: {', '.join(failures)}", file=sys.stderr)
        return 1
    if problems:
        print("sparse quality off the README baseline: " + "; ".join(problems), file=sys.stderr)
        if cfg.mode == "smoke":
            return 1
    return 0


class _ScaleDone(Exception):
    """Ends a --scale run after its one section."""


def chunk_rows(cfg) -> list[Row]:
    from .chunk_text_bench import measure

    r = measure(cfg.chunk_text_megabytes, repeats=3)
    mb = r["megabytes"]
    return [Row("8 components", f"chunk_text ({mb:.1f} MB, window 256, overlap 32)", mb / r["native_seconds"], "MB/s",
                "pure-Python windowing", mb / r["python_seconds"], r["python_seconds"] / r["native_seconds"],
                f"median {r['native_seconds'] * 1e3:.1f} vs {r['python_seconds'] * 1e3:.1f} ms")]


if __name__ == "__main__":
    sys.exit(main())
