"""The quillfen command line, driven through its console script as a user would."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = shutil.which("quillfen", path=str(Path(sys.executable).parent)) or shutil.which("quillfen")


def run(cwd, *args, check=True, timeout=120, env=None):
    assert SCRIPT, "the quillfen console script is not installed"
    proc = subprocess.run([SCRIPT, *args], cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env,
                          errors="backslashreplace")
    if check and proc.returncode != 0:
        raise AssertionError(f"quillfen {' '.join(args)} failed ({proc.returncode}): {proc.stderr}")
    return proc


@pytest.fixture
def workspace(tmp_path):
    """A folder of notes, with a binary file and a hidden file among them."""
    notes = tmp_path / "notes"
    (notes / "deep").mkdir(parents=True)
    (notes / "tea.md").write_text("Green tea is brewed at eighty degrees for two minutes.\n")
    (notes / "coffee.txt").write_text("Espresso is pulled at nine bar. " * 30)
    (notes / "deep" / "garden.txt").write_text("Tomatoes want sun and water; basil grows between them.")
    (notes / "photo.jpg").write_bytes(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01")
    (notes / ".hidden.txt").write_text("never ingested")
    return tmp_path


def ingest(workspace, *extra):
    return run(workspace, "ingest", "notes", "--window", "40", "--overlap", "8", *extra)


def test_ingest_then_every_search_mode(workspace):
    proc = ingest(workspace)
    assert "skipping" in proc.stderr and "photo.jpg" in proc.stderr
    assert "files stored" in proc.stdout and " 3 " in proc.stdout
    assert (workspace / "quillfen.db").is_file() and (workspace / "quillfen.db.usearch").is_file()

    for mode in ["dense", "sparse", "hybrid", "memory"]:
        results = json.loads(run(workspace, "search", "espresso bar", "--mode", mode, "-k", "3", "--json").stdout)
        assert results, mode
        assert set(results[0]) == {"document_id", "chunk_index", "text", "score", "metadata", "created_at"}
        assert results[0]["document_id"] == os.path.join("notes", "coffee.txt"), mode
        assert len(results) <= 3

    text = run(workspace, "search", "green tea").stdout
    assert "notes/tea.md" in text.splitlines()[0]


def test_explain_table_and_json(workspace):
    ingest(workspace)
    table = run(workspace, "search", "tomatoes basil", "--explain").stdout
    assert "dense rank (distance)" in table and "sparse rank (bm25)" in table and "garden.txt" in table
    memory_table = run(workspace, "search", "tomatoes", "--explain", "--mode", "memory", "--decay", "2").stdout
    assert "recency" in memory_table and "decayed" in memory_table
    rows = json.loads(run(workspace, "search", "tomatoes", "--explain", "--json", "--mode", "memory").stdout)
    assert rows[0]["document_id"].endswith("garden.txt")
    assert rows[0]["final_rank"] == 1 and rows[0]["sparse_present"] is True
    assert {"dense_rank", "dense_distance", "sparse_bm25_score", "fused_score", "recency_factor",
            "decayed_score", "age_seconds", "created_at_unix_seconds"} <= set(rows[0])


def test_stats_and_reingest(workspace):
    ingest(workspace)
    again = ingest(workspace)
    assert "already stored" not in again.stdout
    stats = json.loads(run(workspace, "stats", "--json").stdout)
    assert stats["chunks"] >= 4 and stats["documents"] == 3
    assert stats["dimension"] == 384 and stats["embedder"] == "hashing"
    assert stats["index_from_sidecar"] is True
    assert stats["files"]["database"] > 0 and stats["files"]["sidecar"] > 0
    assert "chunks" in run(workspace, "stats").stdout


def test_custom_database_and_dimension(workspace):
    run(workspace, "ingest", "notes/tea.md", "--db", "small.db", "--dim", "64")
    assert json.loads((workspace / "small.db.quillfen.json").read_text())["dim"] == 64
    run(workspace, "--db", "small.db", "ingest", "notes/deep")
    assert json.loads(run(workspace, "stats", "--json", "--db", "small.db").stdout)["chunks"] == 2


def test_the_hashing_model_without_a_dimension_makes_384(workspace):
    run(workspace, "ingest", "notes/tea.md", "--db", "hashed.db", "--model", "hashing")
    stats = json.loads(run(workspace, "stats", "--json", "--db", "hashed.db").stdout)
    assert (stats["dimension"], stats["embedder"]) == (384, "hashing")
    run(workspace, "ingest", "notes/deep", "--db", "hashed.db", "--model", "hashing")
    proc = run(workspace, "ingest", "notes/deep", "--db", "hashed.db", "--model", "hashing", "--dim", "64",
               check=False)
    assert proc.returncode == 1 and "created with dimension 384, not 64" in proc.stderr


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["search", "anything"], 1, "no database at 'quillfen.db'"),
        (["stats"], 1, "no database at 'quillfen.db'"),
        (["ingest", "missing-folder"], 1, "no such file or folder: 'missing-folder'"),
        (["ingest", "notes", "--window", "0"], 2, "'0' must be greater than zero"),
        (["ingest", "notes", "--window", "5", "--overlap", "5"], 1, "--overlap (5) must be less than --window (5)"),
        (["search", "x", "-k", "many"], 2, "'many' is not a whole number"),
        (["search", "x", "--mode", "fuzzy"], 2, "invalid choice"),
        (["search", "x", "--decay", "nan"], 2, "'nan' must be a finite number"),
        (["search", "x", "--decay", "inf"], 2, "'inf' must be a finite number"),
        (["search", "x", "--decay", "-1"], 2, "'-1' must be a finite number of zero or more"),
        (["search", "x", "--decay", "1e300"], 2, "'1e300' is too large (at most 1e+06)"),
        (["search", "x", "-k", str(2**64 + 1)], 2, f"'{2**64 + 1}' is too large (at most 10,000)"),
        (["search", "x", "-k", "1" * 5000], 2, "is not a whole number"),
        (["ingest", "notes", "--window", str(2**64)], 2, "is too large (at most 100,000)"),
        (["ingest", "notes", "--overlap", str(2**70)], 2, "is too large (at most 100,000)"),
        (["ingest", "notes", "--overlap", "-3"], 2, "'-3' must not be negative"),
        (["ingest", "notes", "--dim", "100000000"], 2, "'100000000' is too large (at most 16,384)"),
        (["ingest", "notes", "--dim", str(2**64 + 1)], 2, "is too large (at most 16,384)"),
        (["ingest", "notes", "--dim", "0"], 2, "'0' must be greater than zero"),
        (["search", "caf\udce9"], 1, "the query is not valid UTF-8: 'caf\\xe9'"),
        (["--db", "\udcff.db", "ingest", "notes"], 1, "--db is not valid UTF-8: '\\xff.db'"),
        (["ingest", "notes", "--model", "\udcff"], 1, "--model is not valid UTF-8"),
        (["search", "x", "--where", "user=\udcff"], 1, "--where is not valid UTF-8: '\\xff'"),
        (["search", "x", "--where-json", '{"\udcfe": 1}'], 1, "--where-json is not valid UTF-8: '\\xfe'"),
        (["delete", "ok", "\udcff"], 1, "the document id is not valid UTF-8: '\\xff'"),
        (["get", "\udcff"], 1, "the document id is not valid UTF-8: '\\xff'"),
        (["ingest", "notes", "--db", ""], 1, "--db needs a database file, not ''"),
        (["ingest", "notes", "--db", ":memory:"], 1, "--db needs a database file, not ':memory:'"),
    ],
)
def test_errors_are_one_line_without_traceback(workspace, args, status, message):
    argv = [os.fsencode(arg) for arg in args]  # undecodable bytes reach the command as they would from a shell
    proc = run(workspace, *argv, check=False)
    assert proc.returncode == status
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr
    if status == 1:
        assert proc.stderr.splitlines()[-1].startswith("quillfen: error: ") and message in proc.stderr.splitlines()[-1]
    # Nothing was written: no database, no settings recording a refused dimension.
    assert sorted(p.name for p in workspace.iterdir()) == ["notes"]


def test_dimension_mismatch(workspace):
    ingest(workspace)
    proc = run(workspace, "ingest", "notes", "--dim", "32", check=False)
    assert proc.returncode == 1 and "created with dimension 384, not 32" in proc.stderr


def test_refuses_a_database_of_other_vectors(workspace):
    from quillfen import Engine

    with Engine(workspace / "own.db", 384) as engine:
        engine.add_document("mine", ["my own vectors"], [[1.0] * 384])
    proc = run(workspace, "ingest", "notes", "--db", "own.db", check=False)
    assert proc.returncode == 1 and "holds caller-supplied vectors" in proc.stderr


def test_unexpected_errors_are_one_line(workspace, monkeypatch, capsys):
    from quillfen import cli

    def broken(args, out, err):
        raise TypeError("settings\n  file")

    monkeypatch.setitem(cli.COMMANDS, "stats", broken)
    assert cli.main(["stats"]) == 1
    assert capsys.readouterr().err == "quillfen: error: TypeError: settings file\n"


def test_output_the_terminal_cannot_encode_is_escaped(workspace):
    (workspace / "notes" / "cafe.txt").write_text("café crème brûlée ☕")
    ingest(workspace)
    env = dict(os.environ, PYTHONIOENCODING="ascii")
    for args in (["search", "creme brulee cafe"], ["search", "café", "--json"], ["search", "café", "--explain"]):
        proc = run(workspace, *args, env=env)
        assert "Traceback" not in proc.stderr and "cafe.txt" in proc.stdout


def test_ingest_reports_a_batch_stored_without_its_index_file(workspace):
    ingest(workspace)
    blocked = workspace / "quillfen.db.usearch.tmp"
    (blocked / "occupied").mkdir(parents=True)  # the index file cannot be written through it
    (workspace / "more").mkdir()
    (workspace / "more" / "plum.txt").write_text("plums ripen late in summer")
    proc = run(workspace, "ingest", "more")
    assert "every write is stored in 'quillfen.db', but its index file could not be saved" in proc.stderr
    assert "files stored       │ 1" in proc.stdout
    shutil.rmtree(blocked)
    again = run(workspace, "ingest", "more", "notes")
    assert "files stored       │ 0" in again.stdout and "files unchanged    │ 4" in again.stdout
    stats = json.loads(run(workspace, "stats", "--json").stdout)
    assert stats["documents"] == 4 and stats["index_from_sidecar"] is True
    hits = json.loads(run(workspace, "search", "plums summer", "--mode", "dense", "--json").stdout)
    assert hits[0]["document_id"] == os.path.join("more", "plum.txt")


def test_one_document_the_engine_refuses_does_not_stop_the_others(tmp_path):
    from quillfen import Engine
    from quillfen.ingestion import FileIngest

    class PoisonEmbedder:
        """Embeds the word 'poison' as NaN, which the engine refuses to store."""

        name, dimension = "poison-test", 4

        def embed_documents(self, texts):
            return [[float("nan")] * 4 if "poison" in text else [1.0, 0.0, 0.0, 0.0] for text in texts]

        def embed_query(self, text):
            return [1.0, 0.0, 0.0, 0.0]

    files = []
    for name, text in [("a.txt", "apple"), ("b.txt", "poison ivy"), ("c.txt", "cherry")]:
        files.append(tmp_path / name)
        files[-1].write_text(text)
    warnings = []
    with Engine(tmp_path / "p.db", embedder=PoisonEmbedder()) as engine:
        report = FileIngest(engine, window=50, overlap=0, warn=warnings.append).run(files)
        assert sorted(engine.document_ids()) == [str(files[0]), str(files[2])]
    assert (report.stored_files, report.failed) == (2, 1)
    assert len(warnings) == 1 and warnings[0].startswith(f"cannot store '{files[1]}': ")
    assert "non-finite" in warnings[0]

    # Replacing changed files: the refused one keeps its stored version, the other is replaced.
    files[0].write_text("poison apple")
    files[2].write_text("cherry pie")
    warnings.clear()
    with Engine(tmp_path / "p.db", embedder=PoisonEmbedder()) as engine:
        report = FileIngest(engine, window=50, overlap=0, warn=warnings.append).run(files)
        texts = {document.id: document.texts for document in engine.get([str(files[0]), str(files[2])])}
    assert (report.stored_files, report.replaced, report.failed) == (1, 1, 2)
    assert texts == {str(files[0]): ["apple"], str(files[2]): ["cherry pie"]}
    assert sorted(warning.split("'")[1] for warning in warnings) == [str(files[0]), str(files[1])]
