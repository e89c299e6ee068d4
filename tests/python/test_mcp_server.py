"""The MCP memory server: its tools through the SDK's client, in process and over stdio."""

from __future__ import annotations

import os
import sys
import time

import pytest

pytest.importorskip("mcp", reason="the MCP server needs the mcp extra (Python 3.10+)")

from mcp import Client, StdioServerParameters  # noqa: E402

import _quillfen_ext as ext  # noqa: E402
from quillfen import Engine, cli  # noqa: E402
from quillfen.mcp_server import HASHING_DIM, MAX_QUERY_CHARS, MAX_TEXT_CHARS, create_server  # noqa: E402

DAY = 86400


async def call(client, tool, **arguments):
    """The structured result of a successful call; fails the test on a tool error."""
    result = await client.call_tool(tool, arguments)
    assert not result.is_error, result.content[0].text
    return result.structured_content


async def call_error(client, tool, **arguments) -> str:
    """The message of a call that must fail."""
    result = await client.call_tool(tool, arguments)
    assert result.is_error, f"{tool}({arguments}) succeeded: {result.structured_content}"
    return result.content[0].text


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "memory.db")


async def test_tools_have_typed_schemas(db):
    async with Client(create_server(db)) as client:
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
    assert set(tools) == {"remember", "recall", "forget", "get"}
    recall = tools["recall"].input_schema
    assert recall["required"] == ["query"]
    assert recall["properties"]["k"]["type"] == "integer"
    assert recall["properties"]["k"]["minimum"] == 1
    assert recall["properties"]["decay"]["minimum"] == 0
    assert tools["remember"].input_schema["required"] == ["text"]
    assert tools["get"].input_schema["required"] == ["id"]
    assert "memories" in tools["recall"].output_schema["properties"]


async def test_remember_get_recall_forget(db):
    before = time.time()
    async with Client(create_server(db)) as client:
        tea = (await call(client, "remember", text="tea at four with Ada", metadata={"topic": "social", "n": 2}))
        tea = tea["result"]
        code = (await call(client, "remember", text="the build server runs out of disk",
                           metadata={"topic": "work"}))["result"]
        assert tea != code

        memory = await call(client, "get", id=tea)
        assert memory["text"] == "tea at four with Ada"
        assert memory["metadata"] == {"topic": "social", "n": 2}
        assert before - 2 <= memory["created_at"] <= time.time() + 2
        assert memory["created"].endswith("Z")

        found = (await call(client, "recall", query="when is tea", k=2))["memories"]
        assert [m["id"] for m in found] == [tea, code]
        first = found[0]
        assert first["metadata"] == {"topic": "social", "n": 2}
        assert first["explanation"]["sparse_rank"] == 1
        assert first["explanation"]["dense_rank"] >= 1
        assert 0 < first["explanation"]["recency_factor"] <= 1
        assert first["score"] > found[1]["score"]
        # "when is tea" shares no word with the other memory.
        assert found[1]["explanation"]["sparse_rank"] is None

        only_work = (await call(client, "recall", query="when is tea", k=5, where={"topic": "work"}))["memories"]
        assert [m["id"] for m in only_work] == [code]

        assert (await call(client, "forget", id=tea))["deleted"] == 1
        assert "no memory with id" in await call_error(client, "get", id=tea)
        assert (await call(client, "forget", id=tea))["deleted"] == 0
        assert (await call(client, "forget", where={"topic": "work"}))["deleted"] == 1
        assert (await call(client, "recall", query="tea"))["memories"] == []


async def test_recall_weights_recent_memories_up(db):
    now = int(time.time())
    with Engine(db, HASHING_DIM, embedder="hashing") as engine:
        # The old memory matches the query better on both sides.
        engine.add_document("old", ["deploy the deploy script on friday"], created_at=now - 30 * DAY)
        engine.add_document("new", ["deploy on monday"], created_at=now - 60)
    async with Client(create_server(db)) as client:
        timeless = (await call(client, "recall", query="deploy script", k=2, decay=0))["memories"]
        recent = (await call(client, "recall", query="deploy script", k=2, decay=1))["memories"]
    assert [m["id"] for m in timeless] == ["old", "new"]
    assert [m["id"] for m in recent] == ["new", "old"]
    assert recent[1]["explanation"]["age_days"] == pytest.approx(30, abs=0.01)
    assert recent[1]["explanation"]["recency_factor"] == pytest.approx(0.01)


@pytest.mark.parametrize(
    "tool, arguments, message",
    [
        ("remember", {"text": ""}, "text"),
        ("remember", {"text": "   "}, "blank"),
        ("remember", {"text": "x", "metadata": "not an object"}, "metadata"),
        ("recall", {"query": "x", "k": 0}, "k"),
        ("recall", {"query": "x", "decay": -1}, "decay"),
        ("recall", {"query": "x", "where": {"n": {"$near": 3}}}, "$near"),
        ("forget", {}, "exactly one of id or where"),
        ("forget", {"id": "a", "where": {"topic": "x"}}, "exactly one of id or where"),
        ("forget", {"where": {}}, "where must not be empty"),
        ("get", {}, "id"),
        ("remember", {"text": "x" * (MAX_TEXT_CHARS + 1)}, f"at most {MAX_TEXT_CHARS:,} are allowed"),
        ("recall", {"query": "tea " * (MAX_QUERY_CHARS // 4 + 1)}, f"at most {MAX_QUERY_CHARS:,} are allowed"),
        ("recall", {"query": "x", "where": {"n": {"$in": ["a", "\x00"]}}}, "NUL character"),
    ],
)
async def test_bad_arguments_are_clear_errors(db, tool, arguments, message):
    async with Client(create_server(db)) as client:
        await call(client, "remember", text="a memory that must survive bad calls")
        assert message in await call_error(client, tool, **arguments)
        assert len((await call(client, "recall", query="memory"))["memories"]) == 1


async def test_recall_and_get_answer_on_whatever_the_database_holds(db):
    with Engine(db, HASHING_DIM, embedder="hashing") as engine:
        engine.add_document("now", ["tea in the garden"])
        engine.add_document("bare", [], metadata={"note": "no text"})
        vector = engine.embed("tea far in the future")
    # Times no datetime holds, written through the native engine as other programs may.
    native = ext.NativeEngine(db, HASHING_DIM)
    for name, seconds in (("future", 10**12), ("past", -(10**12))):
        chunk = ext.DocumentChunkInput()
        chunk.text, chunk.embedding, chunk.created_at_unix_seconds = "tea far away in time", vector, seconds
        document = ext.DocumentInput()
        document.document_id, document.chunks = name, [chunk]
        native.add_documents([document])
    del native
    async with Client(create_server(db)) as client:
        found = {m["id"]: m for m in (await call(client, "recall", query="tea", k=5))["memories"]}
        assert set(found) == {"now", "future", "past"}
        assert found["future"]["created_at"] == 10**12 and found["future"]["created"] is None
        assert found["now"]["created"].endswith("Z")
        assert (await call(client, "get", id="past"))["created"] is None
        bare = await call(client, "get", id="bare")
        assert (bare["text"], bare["created_at"], bare["metadata"]) == ("", None, {"note": "no text"})
        many = " ".join(["tea"] * (MAX_QUERY_CHARS // 4))
        assert {m["id"] for m in (await call(client, "recall", query=many, k=5))["memories"]} == set(found)


async def test_memories_persist_across_servers(db):
    async with Client(create_server(db)) as client:
        kept = (await call(client, "remember", text="the wifi password is on the fridge"))["result"]
    async with Client(create_server(db)) as client:
        assert (await call(client, "get", id=kept))["text"] == "the wifi password is on the fridge"


def test_database_of_caller_vectors_is_refused(db, capsys):
    with Engine(db, 4) as engine:
        engine.add_document("a", ["text"], [[1.0, 0.0, 0.0, 0.0]])
    with pytest.raises(ValueError, match="caller-supplied vectors"):
        create_server(db)
    # The command fails before serving anything: one line on stderr, nothing on stdout.
    assert cli.main(["mcp", "--db", db]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quillfen: error: ") and "caller-supplied vectors" in err and err.count("\n") == 1


async def test_cli_serves_over_stdio(db):
    params = StdioServerParameters(
        command=sys.executable, args=["-m", "quillfen", "mcp", "--db", db, "--model", "hashing"], env=dict(os.environ)
    )
    async with Client(params) as client:
        memory_id = (await call(client, "remember", text="stdio works", metadata={"via": "pipe"}))["result"]
        found = (await call(client, "recall", query="stdio", k=1))["memories"]
    assert [(m["id"], m["metadata"]) for m in found] == [(memory_id, {"via": "pipe"})]
    with Engine(db) as engine:
        assert engine.embedder == "hashing"
