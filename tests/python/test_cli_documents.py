"""quillfen delete, get, search --where, and ingest replacing changed files and pruning gone ones."""

from __future__ import annotations

import hashlib
import json
import os

import pytest

from quillfen import Engine
from test_cli import run

DIM = 32


def summary(proc):
    """The ingest summary table as {row name: value}."""
    rows = {}
    for line in proc.stdout.splitlines():
        cells = [cell.strip() for cell in line.split("│") if cell.strip()]
        if len(cells) == 2:
            rows[cells[0]] = cells[1]
    return rows


def search_ids(cwd, *args, k=20):
    hits = json.loads(run(cwd, "search", *args, "--json", "-k", str(k)).stdout)
    return sorted({hit["document_id"] for hit in hits})


@pytest.fixture
def notes(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "tea.txt").write_text("green tea is brewed at eighty degrees")
    (folder / "coffee.txt").write_text("espresso is pulled at nine bar")
    (folder / "garden.txt").write_text("tomatoes want sun and water")
    return tmp_path


def test_ingest_replaces_changed_files_and_prunes_gone_ones(notes):
    first = summary(run(notes, "ingest", "notes", "--dim", str(DIM)))
    assert first["files stored"] == "3"
    with Engine(notes / "quillfen.db") as engine:
        engine.add_texts({"api-note": "stored through the API, not a file"})

    (notes / "notes" / "tea.txt").write_text("oolong tea is brewed hotter, near ninety degrees")
    again = summary(run(notes, "ingest", "notes"))
    assert (again["files stored"], again["files replaced"], again["files unchanged"]) == ("0", "1", "2")
    assert search_ids(notes, "oolong", "--mode", "sparse") == ["notes/tea.txt"]
    assert search_ids(notes, "green", "--mode", "sparse") == []
    stored = json.loads(run(notes, "get", "notes/tea.txt", "--json").stdout)[0]
    assert stored["metadata"] == {"sha256": hashlib.sha256((notes / "notes" / "tea.txt").read_bytes()).hexdigest()}
    assert stored["texts"] == ["oolong tea is brewed hotter, near ninety degrees"]

    (notes / "notes" / "coffee.txt").unlink()
    without_prune = summary(run(notes, "ingest", "notes"))
    assert "files pruned" not in without_prune
    assert search_ids(notes, "espresso", "--mode", "sparse") == ["notes/coffee.txt"]
    pruned = summary(run(notes, "ingest", ".", "--prune"))  # '.' holds notes/ and the API's document
    assert pruned["files pruned"] == "1" and pruned["files unchanged"] == "2"
    assert search_ids(notes, "espresso", "--mode", "sparse") == []
    stats = json.loads(run(notes, "stats", "--json").stdout)
    assert stats["documents"] == 3 and stats["index_from_sidecar"] is True  # the API's document stays
    assert search_ids(notes, "tomatoes sun", "--mode", "dense", k=1) == ["notes/garden.txt"]


def test_prune_only_looks_under_the_paths_given(notes):
    (notes / "other").mkdir()
    (notes / "other" / "plum.txt").write_text("plums ripen late")
    run(notes, "ingest", "notes", "other", "--dim", str(DIM))
    (notes / "other" / "plum.txt").unlink()
    (notes / "notes" / "tea.txt").unlink()
    assert summary(run(notes, "ingest", "notes", "--prune"))["files pruned"] == "1"
    assert search_ids(notes, "plums tea", "--mode", "sparse") == ["other/plum.txt"]


@pytest.fixture
def memories(tmp_path):
    """A database made through the API, with metadata to filter on."""
    with Engine(tmp_path / "quillfen.db", DIM, embedder="hashing") as engine:
        engine.add_texts({"ana-2019": "tea with ana"}, metadata={"user": "ana", "year": 2019})
        engine.add_texts({"ana-2021": "tea and cake with ana"}, metadata={"user": "ana", "year": 2021})
        engine.add_texts({"bo-2022": "tea at the lake with bo"}, metadata={"user": "bo", "year": 2022, "draft": True})
        engine.add_texts({"plain": "tea without metadata"})
    return tmp_path


@pytest.mark.parametrize(
    ("where", "expected"),
    [
        (["--where", "user=ana"], ["ana-2019", "ana-2021"]),
        (["--where", "user=ana", "--where", "year>=2020"], ["ana-2021"]),
        (["--where", "year!=2021"], ["ana-2019", "bo-2022"]),  # no metadata matches no condition
        (["--where", "draft=true"], ["bo-2022"]),
        (["--where", 'user="bo"'], ["bo-2022"]),
        (["--where", "year=2019", "--where-json", '{"user": "ana"}'], ["ana-2019"]),
        (["--where-json", '{"$or": [{"user": "bo"}, {"year": {"$lt": 2020}}]}'], ["ana-2019", "bo-2022"]),
        (["--where", "$id=plain"], ["plain"]),
        (["--where", "user=nobody"], []),
    ],
)
@pytest.mark.parametrize("mode", ["hybrid", "sparse", "dense", "memory"])
def test_search_where(memories, where, expected, mode):
    assert search_ids(memories, "tea", "--mode", mode, *where) == expected


def test_search_where_with_explain(memories):
    rows = json.loads(run(memories, "search", "tea", "--explain", "--json", "--where", "user=bo").stdout)
    assert [row["document_id"] for row in rows] == ["bo-2022"]


def test_delete_by_id_and_by_filter(memories):
    assert run(memories, "delete", "plain", "missing").stdout.strip() == "deleted 1 document"
    deleted = json.loads(run(memories, "delete", "--where", "user=ana", "--where", "year<2020", "--json").stdout)
    assert deleted == {"deleted": 1}
    assert search_ids(memories, "tea") == ["ana-2021", "bo-2022"]
    assert run(memories, "delete", "--where-json", '{"user": "ana"}').stdout.strip() == "deleted 1 document"
    assert search_ids(memories, "tea") == ["bo-2022"]


def test_get(memories):
    text = run(memories, "get", "ana-2021").stdout
    assert "ana-2021" in text and "tea and cake with ana" in text
    assert '"user": "ana"' in text and '"year": 2021' in text
    documents = json.loads(run(memories, "get", "bo-2022", "plain", "--json").stdout)
    assert [d["id"] for d in documents] == ["bo-2022", "plain"]
    assert documents[0]["metadata"] == {"draft": True, "user": "bo", "year": 2022}
    assert documents[1]["texts"] == ["tea without metadata"]
    missing = run(memories, "get", "plain", "nope", check=False)
    assert missing.returncode == 1 and "tea without metadata" in missing.stdout
    assert missing.stderr.strip() == "quillfen: error: no document 'nope'"


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["search", "tea", "--where", "user"], 2, "argument --where: 'user' is not KEY=VALUE"),
        (["search", "tea", "--where", "=ana"], 2, "argument --where: '=ana' has no KEY before '='"),
        (["search", "tea", "--where-json", "{bad"], 2, "argument --where-json: not valid JSON"),
        (["search", "tea", "--where-json", "[1]"], 2, "argument --where-json: must be a JSON object, not list"),
        (["search", "tea", "--where-json", '{"user": {"$like": "a%"}}'], 1, "unknown operator"),
        (["search", "tea", "--where", "tags=[1, 2]"], 1, "a list is no value to compare with"),
        (["search", "tea", "--where", 'user"x=1'], 1, "double quote"),
        (["delete"], 1, "name the documents to delete: IDs, --where KEY=VALUE or --where-json"),
        (["delete", "--where", "year>true"], 1, "compares numbers or strings only"),
        (["get"], 2, "the following arguments are required: ID"),
    ],
)
def test_bad_filters_and_arguments_are_one_line_errors(memories, args, status, message):
    proc = run(memories, *args, check=False)
    assert proc.returncode == status
    assert "Traceback" not in proc.stderr
    assert message in proc.stderr.splitlines()[-1]
    if status == 1:
        assert proc.stderr.splitlines()[-1].startswith("quillfen: error: ")
    assert search_ids(memories, "tea") == ["ana-2019", "ana-2021", "bo-2022", "plain"]  # nothing deleted
