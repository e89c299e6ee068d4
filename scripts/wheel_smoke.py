"""Smoke test of an installed quillfen wheel, run by scripts/check-wheel.sh.

Run it with the interpreter of a fresh virtual environment holding only the wheel
(and its mcp extra), from a directory outside the source tree, in isolated mode
(python -I), so that nothing of a source checkout can stand in for the package:

    python -I wheel_smoke.py SAMPLE_DIR EXPECTED_SQLITE_VERSION

It ingests SAMPLE_DIR with the CLI, searches it in every mode through the CLI and the
API, calls the MCP server's four tools, and uses Python's own sqlite3 module on the
same database file while the engine has it open. Exits non-zero at the first failure.
"""

from __future__ import annotations

import asyncio
import json
import os
import sqlite3
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"wheel smoke test: FAILED: {what}")


def run_cli(*arguments: str) -> str:
    executable = Path(sysconfig.get_path("scripts")) / "quillfen"
    check(executable.is_file(), f"the wheel installs the quillfen command ({executable})")
    done = subprocess.run([str(executable), *arguments], capture_output=True, text=True)
    check(done.returncode == 0, f"quillfen {' '.join(arguments)} exits 0 (stderr: {done.stderr.strip()})")
    return done.stdout


def check_installed_package(expected_sqlite: str) -> None:
    import _quillfen_ext
    import quillfen

    prefix = Path(sys.prefix).resolve()
    for module in (quillfen, _quillfen_ext):
        check(prefix in Path(module.__file__).resolve().parents, f"{module.__name__} is imported from {prefix}")
    check(_quillfen_ext.sqlite_version() == expected_sqlite,
          f"the extension runs SQLite {expected_sqlite}, not {_quillfen_ext.sqlite_version()}")
    print(f"quillfen {quillfen.__version__} from {Path(quillfen.__file__).parent}")
    print(f"SQLite inside the extension: {_quillfen_ext.sqlite_version()}; "
          f"Python's sqlite3 module: {sqlite3.sqlite_version}")


def check_cli(sample: Path, db: Path) -> None:
    run_cli("--db", str(db), "ingest", str(sample), "--window", "60", "--overlap", "10", "--model", "hashing",
            "--dim", "256")
    for mode in ("hybrid", "dense", "sparse", "memory"):
        hits = json.loads(run_cli("--db", str(db), "search", "rank fusion of dense and sparse results",
                                  "--mode", mode, "-k", "3", "--json"))
        check(len(hits) == 3, f"CLI search --mode {mode} finds 3 hits, not {len(hits)}")
    explained = run_cli("--db", str(db), "search", "rank fusion", "--explain", "-k", "2")
    check("rank" in explained, "CLI search --explain shows ranks")
    stats = json.loads(run_cli("--db", str(db), "stats", "--json"))
    check(stats.get("documents") == len([p for p in sample.iterdir() if p.is_file()]),
          f"CLI stats counts every sample file: {stats}")


def check_api(db: Path) -> None:
    from quillfen import Engine

    with Engine(str(db)) as engine:
        ids = engine.document_ids()
        check(len(ids) >= 3, f"Engine.document_ids lists the ingested files: {ids}")
        for mode in ("hybrid", "dense", "sparse", "memory"):
            hits = engine.search("rank fusion", k=2, mode=mode)
            check(len(hits) == 2, f"Engine.search mode={mode} finds 2 hits")
        check(len(engine.explain("rank fusion", k=2)) == 2, "Engine.explain explains 2 hits")
        engine.add_texts({"note": "tea with Anna on Friday"}, metadata={"kind": "social"})
        found = engine.search("tea with Anna", k=5, where={"kind": "social"})
        check([hit.document_id for hit in found] == ["note"], "a filtered search finds the one matching note")

        # Python's own sqlite3 on the same file while the engine has it open: it reads
        # what the engine committed, writes a table of its own and closes, and the
        # engine goes on writing.
        with sqlite3.connect(str(db)) as other:
            count = other.execute("SELECT COUNT(*) FROM documents").fetchone()[0]
            other.execute("CREATE TABLE IF NOT EXISTS app_notes (body TEXT)")
            other.execute("INSERT INTO app_notes VALUES ('written by Python''s sqlite3')")
        other.close()
        check(count == len(ids) + 1, f"Python's sqlite3 sees the engine's rows ({count})")
        engine.add_texts({"after": "written after Python's sqlite3 closed the file"})

    # A fresh process sees both libraries' writes.
    script = ("import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
              "print(db.execute('SELECT COUNT(*) FROM documents').fetchone()[0], "
              "db.execute('SELECT COUNT(*) FROM app_notes').fetchone()[0], "
              "db.execute('PRAGMA integrity_check').fetchone()[0])")
    seen = subprocess.run([sys.executable, "-I", "-c", script, str(db)], capture_output=True, text=True, check=True)
    check(seen.stdout.split() == [str(len(ids) + 2), "1", "ok"],
          f"another process sees every write and an intact file: {seen.stdout.strip()} {seen.stderr.strip()}")


def check_mcp(directory: Path) -> None:
    from mcp import Client
    from quillfen.mcp_server import create_server

    async def session() -> None:
        async with Client(create_server(str(directory / "memory.db"))) as client:
            tools = {tool.name for tool in (await client.list_tools()).tools}
            check(tools == {"remember", "recall", "forget", "get"}, f"the MCP server has its four tools: {tools}")
            remembered = await client.call_tool("remember", {"text": "the standup moved to 9:30",
                                                             "metadata": {"team": "core"}})
            check(not remembered.is_error, "remember succeeds")
            memory_id = remembered.structured_content["result"]
            got = await client.call_tool("get", {"id": memory_id})
            check(got.structured_content["text"] == "the standup moved to 9:30", "get returns the memory")
            recalled = await client.call_tool("recall", {"query": "when is the standup", "k": 3})
            memories = recalled.structured_content["memories"]
            check([m["id"] for m in memories] == [memory_id], "recall finds the memory")
            forgotten = await client.call_tool("forget", {"where": {"team": "core"}})
            check(forgotten.structured_content["deleted"] == 1, "forget deletes the memory")

    asyncio.run(session())


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit("usage: python -I wheel_smoke.py SAMPLE_DIR EXPECTED_SQLITE_VERSION")
    sample = Path(sys.argv[1]).resolve()
    check_installed_package(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="quillfen-wheel-smoke-") as scratch:
        directory = Path(scratch)
        db = directory / "sample.db"
        check_cli(sample, db)
        check_api(db)
        check_mcp(directory)
    print("wheel smoke test: CLI, API, every search mode, the MCP tools and Python's sqlite3 beside the engine: ok")


if __name__ == "__main__":
    os.environ.pop("PYTHONPATH", None)
    main()
