"""The C++ programs: DenseIndex on its own, and the engine's searches through the C++
API against the same searches through the Python binding."""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import time

import numpy as np

from .common import Config, Dataset, Row, ext, store_texts

SECTION = "8 components"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
PROGRAMS = {name: os.path.join(BUILD, "bench", "cpp", name) for name in ("dense_index_bench", "engine_search_bench",
                                                                            "sidecar_open_bench", "change_check_bench",
                                                                            "sparse_accelerator_bench")}


def ensure_built() -> str | None:
    """Configures build/bench when needed and builds the programs (a no-op when they are
    up to date); returns an error text on failure."""
    steps = []
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        # A build directory configured by hand with another generator refuses Ninja;
        # its cache goes, and the directory is configured afresh.
        cache = os.path.join(BUILD, "CMakeCache.txt")
        if os.path.exists(cache):
            os.remove(cache)
            shutil.rmtree(os.path.join(BUILD, "CMakeFiles"), ignore_errors=True)
        print("configuring build/bench for the C++ benchmark programs (the first build takes a minute or two) ...",
              flush=True)
        steps.append(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      "-DQUILLFEN_BUILD_BENCH=ON", "-DQUILLFEN_BUILD_TESTS=OFF"])
    steps.append(["cmake", "--build", BUILD, "-j2", "--target", *PROGRAMS.keys()])
    for step in steps:
        try:
            done = subprocess.run(step, capture_output=True, text=True, timeout=900)
        except (OSError, subprocess.TimeoutExpired) as error:
            return f"{' '.join(step[:2])}: {error}"
        if done.returncode != 0:
            return f"{' '.join(step[:2])} failed:\n{(done.stdout + done.stderr)[-2000:]}"
    return None


def parse(output: str) -> dict[str, float]:
    out = {}
    for line in output.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            out[key.strip()] = float(value)
    return out


def run_dense_index(cfg: Config, workdir: str) -> list[Row]:
    n = cfg.n
    queries = min(cfg.queries, 500)
    done = subprocess.run([PROGRAMS["dense_index_bench"], "--n", str(n), "--dim", str(cfg.dim), "--queries",
                           str(queries), "--recall-queries", str(min(queries, 200)), "--clusters", str(cfg.clusters),
                           "--sidecar", os.path.join(workdir, "dense_index_bench.usearch")],
                          capture_output=True, text=True, check=True)
    r = parse(done.stdout)
    return [
        Row(SECTION, f"DenseIndex::Add ({n} x {cfg.dim}, 1 thread)", r["insert_per_s"], "vectors/s",
            note=f"{r['insert_seconds']:.2f} s in all"),
        Row(SECTION, "DenseIndex::Search QPS (its own walk of the graph)", r["search_qps"], "queries/s",
            "index_gt::search, same graph, same 16-bit metric, prefetch and final measurement",
            r["library_search_qps"], r["search_qps"] / r["library_search_qps"],
            f"recall@10 {r['recall_at_10']:.3f} vs C++ brute force; decides the walk (kept when >= 1.1x)"),
        Row(SECTION, "DenseIndex::Search QPS (graph measured by the 16-bit unit table)", r["search_qps"],
            "queries/s", "the same walk measured by the float vectors and the cosine kernel",
            r["rows_search_qps"], r["search_qps"] / r["rows_search_qps"],
            "decides the 16-bit copy (kept when >= 1.1x)"),
        *subset_scan_rows(r, n),
        Row(SECTION, "DenseIndex::Load", r["load_seconds"] * 1e3, "ms", "rebuild (re-adding every vector)",
            r["rebuild_seconds"] * 1e3, r["load_seconds"] / r["rebuild_seconds"], f"save {r['save_seconds'] * 1e3:.1f} ms"),
    ]


def subset_scan_rows(r: dict[str, float], n: int) -> list[Row]:
    """One row per subset size the program scanned: the filtered scan as built against
    the exact scan of the subset's float rows."""
    sizes = sorted(int(key.split("_")[1]) for key in r if key.startswith("subset_") and key.endswith("_scan_qps"))
    rows = []
    for size in sizes:
        scan, exact = r[f"subset_{size}_scan_qps"], r[f"subset_{size}_exact_qps"]
        rows.append(Row(SECTION, f"DenseIndex filtered scan QPS (8-bit rank + exact recheck, {size} of {n} keys)",
                        scan, "queries/s", "exact scan of the subset's float rows, cosine kernel", exact,
                        scan / exact,
                        f"recall@10 {r[f'subset_{size}_scan_recall']:.3f} vs {r[f'subset_{size}_exact_recall']:.3f} "
                        "against exact neighbours in the subset; fastest of 7 interleaved passes; decides the "
                        "8-bit copy (kept when >= 1.1x at equal recall)"))
    return rows


def run_sidecar_open(cfg: Config, main_db: str) -> list[Row]:
    done = subprocess.run([PROGRAMS["sidecar_open_bench"], "--db", main_db, "--dim", str(cfg.dim), "--passes", "7"],
                          capture_output=True, text=True, check=True)
    r = parse(done.stdout)
    checked, count_only = r["open_checked_seconds"], r["open_count_only_seconds"]
    return [Row(SECTION, f"open adopting the sidecar, checked ({cfg.n} chunks, median of 7)", checked * 1e3, "ms",
                "same open, count-only check (library load, size vs rows)", count_only * 1e3, checked / count_only,
                f"goal <= 2x; parts: read + structure {r['read_and_structure_seconds'] * 1e3:.1f} ms, "
                f"identity vs table {r['identity_seconds'] * 1e3:.1f} ms, "
                f"load from image {r['load_from_image_seconds'] * 1e3:.1f} ms")]


def run_binding(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    count = min(cfg.queries, cfg.binding_queries)
    texts = data.query_texts[:count]
    vectors = np.ascontiguousarray(data.query_vectors[:count], dtype="<f4")
    vec_path, text_path = os.path.join(workdir, "queries.f32"), os.path.join(workdir, "queries.txt")
    vectors.tofile(vec_path)
    with open(text_path, "w", encoding="utf-8") as f:
        f.write("\n".join(texts) + "\n")
    passes = 3
    names = ("dense", "sparse", "hybrid")

    def python_side() -> dict[str, float]:
        engine = ext().NativeEngine(main_db, cfg.dim)
        vecs = [v.tolist() for v in vectors]
        for i in range(count):
            engine.search_hybrid(texts[i], vecs[i], 10)
        calls = {"dense": lambda i: engine.search_dense(vecs[i], 10),
                 "sparse": lambda i: engine.search_sparse(texts[i], 10),
                 "hybrid": lambda i: engine.search_hybrid(texts[i], vecs[i], 10)}
        out = {}
        for name in names:
            times = []
            for _ in range(passes):
                for i in range(count):
                    start = time.perf_counter()
                    calls[name](i)
                    times.append(time.perf_counter() - start)
            out[name] = statistics.median(times)
        return out

    def cpp_side() -> dict[str, float]:
        done = subprocess.run([PROGRAMS["engine_search_bench"], main_db, str(cfg.dim), vec_path, text_path, "10",
                               str(passes)], capture_output=True, text=True, check=True)
        got = parse(done.stdout)
        return {name: got[f"{name}_seconds"] for name in names}

    # Alternating sides, twice each; each side keeps its lower median.
    py, c = {}, {}
    for _ in range(2):
        for side, store in ((python_side, py), (cpp_side, c)):
            for name, value in side().items():
                store[name] = min(store.get(name, float("inf")), value)
    rows = []
    for name in names:
        rows.append(Row(SECTION, f"NativeEngine.search_{name} median per call", py[name] * 1e6, "us",
                        "C++ RetrievalEngine, same queries", c[name] * 1e6, py[name] / c[name],
                        f"binding overhead {(py[name] - c[name]) * 1e6:.1f} us/call; {count} queries x {passes} "
                        "passes, alternating sides"))
    return rows


def run_change_check(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    """The per-search check for other connections' commits, against the dense search it
    guards, and the catch-up after one commit elsewhere; on a copy of the database."""
    copy = os.path.join(workdir, "change_check.db")
    for suffix in ("", ".usearch"):
        shutil.copyfile(main_db + suffix, copy + suffix)
    count = min(cfg.queries, cfg.binding_queries)
    vec_path = os.path.join(workdir, "change_check_queries.f32")
    np.ascontiguousarray(data.query_vectors[:count], dtype="<f4").tofile(vec_path)
    passes = 3
    done = subprocess.run([PROGRAMS["change_check_bench"], copy, str(cfg.dim), vec_path, "10", str(passes)],
                          capture_output=True, text=True, check=True)
    r = parse(done.stdout)
    for suffix in ("", ".usearch", "-wal", "-shm", ".usearch.lock"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
    return [
        Row(SECTION, "change check per search (nothing changed)", r["check_seconds"] * 1e6, "us",
            "ChunkStore::search_dense, k 10", r["dense_seconds"] * 1e6, r["check_seconds"] / r["dense_seconds"],
            f"medians of {count} queries x {passes} passes, check and search interleaved; goal ratio <= 0.02"),
        Row(SECTION, "catch-up after one chunk committed elsewhere", r["catch_up_seconds"] * 1e3, "ms",
            "reading every stored embedding (ForEachChunk)", r["scan_seconds"] * 1e3,
            r["catch_up_seconds"] / r["scan_seconds"],
            f"{cfg.n} chunks; the catch-up reconciles every key and vector with the table; median of 3"),
        Row(SECTION, "catch-up after one chunk committed elsewhere, with the change log", r["logged_catch_up_seconds"] * 1e3,
            "ms", "the same catch-up without it (every key compared)", r["catch_up_seconds"] * 1e3,
            r["logged_catch_up_seconds"] / r["catch_up_seconds"],
            "a store saving at checkpoints keeps the change log and reads only the rows it names; median of 3"),
    ]


def baseline_sparse_program(revision: str) -> tuple[str | None, str | None]:
    """sparse_accelerator_bench built from `revision` of this repository (exported with git archive into
    build/bench-baseline-<revision>, the usearch headers copied beside it), for before-and-after rows
    measured in the same run; (program, None), or (None, why not)."""
    safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in revision)
    tree = os.path.join(ROOT, "build", f"bench-baseline-{safe}")
    program = os.path.join(tree, "build", "bench", "cpp", "sparse_accelerator_bench")
    if os.path.exists(program):
        return program, None
    source = os.path.join(tree, "source")
    steps = []
    if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
        os.makedirs(source, exist_ok=True)
        try:
            archive = subprocess.run(["git", "-C", ROOT, "archive", revision], capture_output=True, check=True)
            subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, capture_output=True, check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            return None, f"git archive {revision}: {error}"
        shutil.copytree(os.path.join(ROOT, "third_party", "usearch"), os.path.join(source, "third_party", "usearch"),
                        dirs_exist_ok=True)
    print(f"building sparse_accelerator_bench at {revision} for the before-and-after rows ...", flush=True)
    steps.append(["cmake", "-S", source, "-B", os.path.join(tree, "build"), "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=Release", "-DQUILLFEN_BUILD_BENCH=ON", "-DQUILLFEN_BUILD_TESTS=OFF"])
    steps.append(["cmake", "--build", os.path.join(tree, "build"), "-j2", "--target", "sparse_accelerator_bench"])
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            return None, f"{' '.join(step[:2])} failed:\n{(done.stdout + done.stderr)[-2000:]}"
    return program, None


def _sparse_bench(program: str, db: str, dim: int, queries: str, passes: int, flag: str = "") -> dict:
    """One run of a sparse_accelerator_bench; `flag` "--verify" or "--build-only" (which a
    program of an older revision ignores)."""
    args = [program, db, str(dim), queries, "10", str(passes)] + ([flag] if flag else [])
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode not in (0, 1):  # 1: mismatches, reported in the rows
        raise RuntimeError(f"{os.path.basename(program)} failed ({done.returncode}): {done.stderr[-2000:]}")
    return parse(done.stdout)


def _declined_note(r: dict) -> str:
    reasons = [f"{int(r[key])} {what}" for key, what in (("declined_word", "unmodelled words"),
                                                        ("declined_building", "during the build"),
                                                        ("declined_table", "unmodelled table")) if r.get(key)]
    return f" ({', '.join(reasons)})" if reasons else ""


def run_sparse_index(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    """The in-memory BM25 index: its build, memory and per-query time against the FTS5
    query, through the C++ API (no binding in between); with a baseline revision
    (--sparse-baseline), the same program built from it on the same database."""
    section = "3 sparse search"
    queries = os.path.join(workdir, "sparse_queries.txt")
    with open(queries, "w", encoding="utf-8") as f:
        f.write("\n".join(data.query_texts[:cfg.sparse_queries]) + "\n")
    passes = 3
    r = _sparse_bench(PROGRAMS["sparse_accelerator_bench"], main_db, cfg.dim, queries, passes)
    revision = cfg.extra.get("sparse_baseline")
    before, why_not = (baseline_sparse_program(revision) if revision else (None, None))
    if why_not:
        print(f"no before-and-after rows: {why_not}", flush=True)
    b = _sparse_bench(before, main_db, cfg.dim, queries, 1) if before else None
    builds: dict[str, float] = {}
    if before:
        # The two builds alone, run alternately (a few queries each): the fastest of
        # each, since a busy machine only ever slows a build down.
        few = os.path.join(workdir, "sparse_queries_few.txt")
        with open(few, "w", encoding="utf-8") as f:
            f.write("\n".join(data.query_texts[:5]) + "\n")
        for _ in range(passes):
            for side, program in (("after", PROGRAMS["sparse_accelerator_bench"]), ("before", before)):
                seconds = _sparse_bench(program, main_db, cfg.dim, few, 1, "--build-only")["build_seconds"]
                builds[side] = min(builds.get(side, float("inf")), seconds)
    answered = int(r["answered"])
    asked = answered + int(r["declined"])
    note = f"{asked} queries x {passes} passes, interleaved; k 10; {cfg.n} chunks"
    rows = [
        Row(section, "BM25 index TopK median (C++)", r["topk_median"] * 1e3, "ms",
            "ChunkRepository::SearchSparse (FTS5 ranks, top k joined)", r["fts5_median"] * 1e3,
            r["topk_median"] / r["fts5_median"],
            f"p95 {r['topk_p95'] * 1e3:.3f} vs {r['fts5_p95'] * 1e3:.1f} ms; {answered} of {asked} answered by the "
            f"index{_declined_note(r)}, mismatches {int(r['mismatches'])}; {note}"),
        Row(section, "ChunkStore::search_sparse median (C++)", r["sparse_median"] * 1e3, "ms",
            "ChunkRepository::SearchSparse", r["fts5_median"] * 1e3, r["sparse_median"] / r["fts5_median"],
            f"p95 {r['sparse_p95'] * 1e3:.3f} ms; the rest over TopK is resolving the k hits to their rows"),
    ]
    if b:
        rows.append(Row(section, f"BM25 index build (first text search after opening), {cfg.n} chunks",
                        builds["after"] * 1e3, "ms", f"the same build at {revision} (no positions)",
                        builds["before"] * 1e3, builds["after"] / builds["before"],
                        f"re-tokenizing the stored text; fastest of {passes} alternating runs each; median of "
                        f"{passes} builds here {r['build_seconds'] * 1e3:.0f} ms; opening the store "
                        f"{r['open_seconds'] * 1e3:.0f} ms"))
    else:
        rows.append(Row(section, f"BM25 index build (first text search after opening), {cfg.n} chunks",
                        r["build_seconds"] * 1e3, "ms", "opening the store (sidecar load and check)",
                        r["open_seconds"] * 1e3, r["build_seconds"] / r["open_seconds"],
                        f"re-tokenizing the stored text; built lazily, so opening is unchanged; median of {passes}"))
    rows += [
        Row(section, "BM25 index build from FTS5's own index (fts5vocab)", r["vocab_build_seconds"] * 1e3, "ms",
            "re-tokenizing the stored text (the build used)", r["build_seconds"] * 1e3,
            r["vocab_build_seconds"] / r["build_seconds"],
            f"the same index (statistics checked in CI); one SQL row per token; median of {passes}"),
        Row(section, "BM25 index memory", r["index_bytes"] / 2**20, "MiB", "text stored in chunks_fts",
            r["text_bytes"] / 2**20, r["index_bytes"] / r["text_bytes"],
            f"{int(r['terms'])} terms; token positions {r['position_bytes'] / 2**20:.1f} MiB "
            f"({r['position_bytes'] / r['text_bytes']:.2f}x the text)"
            + (f"; at {revision} {b['index_bytes'] / 2**20:.1f} MiB" if b else "")),
    ]
    return rows + run_sparse_collections(cfg, workdir, before, revision)


def run_sparse_collections(cfg: Config, workdir: str, before: str | None, revision: str | None) -> list[Row]:
    """Every SciFact and Cranfield query, with the default tokenizer and with stemming:
    the share the index leaves to FTS5 (and, with a baseline, the share it left
    before), and every search at k 10 and 100, without and with a filter allowing two
    documents in three, checked hit for hit and score for score against the FTS5 query."""
    from .quality import DATA_ROOT, load_collection

    section = "3 sparse search"
    rows = []
    for name in ("scifact", "cranfield"):
        if not os.path.exists(os.path.join(DATA_ROOT, name, "corpus.jsonl")):
            continue
        corpus, queries, _ = load_collection(name)
        texts = [(d.get("title") or "") + " " + (d.get("text") or "") for d in corpus]
        query_path = os.path.join(workdir, f"{name}_queries.txt")
        with open(query_path, "w", encoding="utf-8") as f:
            f.write("\n".join(" ".join(q["text"].split()) for q in queries) + "\n")
        for stemming in (False, True):
            label = f"{name} ({'porter unicode61' if stemming else 'unicode61'})"
            db = os.path.join(workdir, f"{name}_{'porter' if stemming else 'default'}.db")
            store_texts(db, texts, stemming=stemming)  # the engine it returns is dropped, so closed, at once
            r = _sparse_bench(PROGRAMS["sparse_accelerator_bench"], db, 1, query_path, 1, "--verify")
            asked = int(r["answered"]) + int(r["declined"])
            share = int(r["declined"]) / asked
            b = _sparse_bench(before, db, 1, query_path, 1) if before else None
            old_share = int(b["declined"]) / (int(b["answered"]) + int(b["declined"])) if b else None
            rows.append(Row(
                section, f"{label}: queries left to FTS5", share * 100, "%",
                f"at {revision}" if b else "", old_share * 100 if b else None, None,
                f"{int(r['declined'])} of {asked}{_declined_note(r)}"
                + (f" (before: {int(b['declined'])}, every filtered search too)" if b else "")
                + f"; {int(r['verified'])} searches at k 10 and 100, without and with a filter, checked against "
                  f"the FTS5 query: {int(r['verify_mismatches'])} differ"))
            rows.append(Row(
                section, f"{label}: filtered search_sparse p95 (C++)", r["filtered_sparse_p95"] * 1e3, "ms",
                "FTS5 query joined with the filter", r["filtered_fts5_p95"] * 1e3,
                r["filtered_sparse_p95"] / r["filtered_fts5_p95"],
                f"median {r['filtered_sparse_median'] * 1e3:.3f} vs {r['filtered_fts5_median'] * 1e3:.1f} ms; "
                f"two documents in three allowed; k 10; {asked} queries"))
            for suffix in ("", "-wal", "-shm", ".usearch", ".usearch.lock"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)
    return rows


def run(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    error = ensure_built()
    if error:
        print(f"C++ benchmark programs unavailable, skipping their rows: {error}", flush=True)
        return [Row(SECTION, "C++ programs", None, "", note="skipped: build failed (see log)")]
    return (run_dense_index(cfg, workdir) + run_sidecar_open(cfg, main_db) + run_binding(cfg, data, workdir, main_db)
            + run_change_check(cfg, data, workdir, main_db) + run_sparse_index(cfg, data, workdir, main_db))


def run_sparse_only(cfg: Config, data: Dataset, workdir: str, main_db: str) -> list[Row]:
    error = ensure_built()
    if error:
        print(f"C++ benchmark programs unavailable, skipping their rows: {error}", flush=True)
        return [Row(SECTION, "C++ programs", None, "", note="skipped: build failed (see log)")]
    return run_sparse_index(cfg, data, workdir, main_db)
