"""quillfen.cluster on a local Ray cluster of three nodes: the answers of one file, writes
routed and visible, shards killed and nodes lost under load, a reconnect by a new driver (the MCP
server over stdio), bulk ingestion, the LangChain store."""

from __future__ import annotations

import ipaddress
import json
import math
import os
import random
import shutil
import sys
import threading
import time

import pytest

pytest.importorskip("ray", reason="the cluster tests need the ray extra (Python 3.10+)")

from quillfen import Engine  # noqa: E402
from quillfen.cluster import (  # noqa: E402
    LAYOUT_FILE,
    ClusterEngine,
    ClusterError,
    ClusterResults,
    ClusterWriteError,
    ShardUnavailableError,
    shard_of,
)
from quillfen.cluster.local import listening_sockets  # noqa: E402
from quillfen.embedders import HashingEmbedder  # noqa: E402

DIM = 32
DAY = 86_400
WORDS = "alpha beta gamma delta river stone tea coffee night day north south ember".split()


def corpus(count=240, seed=5, vectors=True):
    """Documents of one or two chunks with metadata and creation times a day apart, in
    id order. With ``vectors``, each chunk has a random vector of its own, so that no
    two distances tie (the hashing embedder gives texts of the same words one vector)."""
    rng = random.Random(seed)
    documents = []
    for d in range(count):
        texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))) for _ in range(1 + d % 2)]
        document = {"id": f"doc-{d:04d}", "texts": texts, "metadata": {"n": d, "even": d % 2 == 0},
                    "created_at": 1_600_000_000 + d * DAY}
        if vectors:
            document["embeddings"] = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in texts]
        documents.append(document)
    return documents


@pytest.fixture(scope="module")
def pair(ray_cluster, tmp_path_factory):
    """A cluster of three shards and one file holding the same documents, both filled in id order."""
    documents = corpus()
    cluster = ClusterEngine(tmp_path_factory.mktemp("cluster"), shards=3, dim=DIM, embedder="hashing", timeout=30)
    single = Engine(":memory:", DIM, embedder="hashing")
    cluster.add_documents(documents)
    single.add_documents(documents)
    yield cluster, single
    cluster.close()
    single.close()


def test_every_socket_the_cluster_listens_on_is_loopback(ray_cluster, pair):
    addresses = ray_cluster.listening_addresses() | listening_sockets({os.getpid()})
    assert len(addresses) >= 6, addresses  # the GCS and each node's services at least
    outside = [a for a in addresses if not ipaddress.ip_address(a[0]) in ipaddress.ip_network("127.0.0.0/8")]
    assert not outside, f"listening beyond loopback: {outside}"
    assert all(info.node_id for info in pair[0].shard_info())


def test_document_ids_route_by_a_hash_that_never_changes():
    # Clusters on disk depend on these: a change would look for documents on the wrong shards.
    assert [shard_of(i, 4) for i in ("doc-1", "doc-2", "a", "", "é", "note-42")] == [1, 2, 3, 0, 3, 0]
    assert [shard_of(i, 7) for i in ("doc-1", "doc-2", "a", "", "é", "note-42")] == [3, 6, 2, 0, 2, 5]


def brute_force_dense(documents, vector, k, allowed=None):
    """The k nearest chunks by exact cosine distance, from every chunk of ``documents``."""
    scored = []
    for document in documents:
        if allowed is not None and not allowed(document):
            continue
        for c, row in enumerate(document["embeddings"]):
            dot = sum(a * b for a, b in zip(vector, row))
            norm = math.sqrt(sum(a * a for a in vector)) * math.sqrt(sum(b * b for b in row))
            scored.append((1.0 - dot / norm, document["id"], c))
    scored.sort()
    return [(d, c) for _, d, c in scored[:k]]


QUERIES = ["alpha river tea", "ember", "north coffee coffee w17x0", "nothing matches this"]
FILTERS = [
    {},
    {"where": {"even": True}},
    {"where": {"n": {"$gte": 100}}, "ids": [f"doc-{d:04d}" for d in range(90, 140)]},
    {"ids": ["doc-0007", "doc-0003", "missing"]},
]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("options", FILTERS, ids=["all", "where", "where+ids", "ids"])
def test_every_mode_answers_as_one_file(pair, query, options):
    cluster, single = pair
    vector = HashingEmbedder(DIM).embed_query(query)
    allowed = None
    if options:
        ids = set(options.get("ids") or ())
        where = options.get("where") or {}

        def allowed(doc):
            n = doc["metadata"]["n"]
            ok = (not ids or doc["id"] in ids)
            if "even" in where:
                ok = ok and doc["metadata"]["even"] == where["even"]
            if "n" in where:
                ok = ok and n >= where["n"]["$gte"]
            return ok
    for k in (1, 7, 250):
        # The dense legs are exact here, so every fused search must equal the file's.
        dense = cluster.dense(vector, k, **options)
        assert [(h.document_id, h.chunk_index) for h in dense] == brute_force_dense(corpus(), vector, k, allowed)
        assert dense == single.dense(vector, k, **options)
        assert isinstance(dense, ClusterResults) and dense.complete
        for mode in ("sparse", "hybrid"):
            assert cluster.search(query, k=k, mode=mode, **options) == single.search(query, k=k, mode=mode,
                                                                                     **options), (mode, k)
        assert cluster.search(query, k=k, mode="dense", **options) == dense
        assert cluster.explain(query, k=k, **options) == single.explain(query, k=k, **options)
        for _ in range(5):  # memory searches read the clock: compare within one second
            now = int(time.time())
            got = cluster.memory(query, k=k, decay=0.05, **options), cluster.explain(query, k=k, decay=0.2, **options)
            expected = single.memory(query, k=k, decay=0.05, **options), single.explain(query, k=k, decay=0.2,
                                                                                        **options)
            if int(time.time()) == now:
                assert got == expected
                break
        else:
            pytest.fail("the clock moved on during every attempt")


def test_sparse_hits_beyond_the_fused_searches_limit_come_from_every_shard(pair):
    cluster, single = pair
    hits = cluster.sparse("alpha beta gamma delta river stone tea", k=300)
    assert len(hits) > 200
    assert hits == single.sparse("alpha beta gamma delta river stone tea", k=300)
    assert len({cluster.shard_of(h.document_id) for h in hits}) == 3


def stored_on_disk(cluster):
    """The document ids in each shard's file, read beside the actors."""
    return [set(Engine(path, read_only=True).document_ids()) for path in cluster.layout.paths(cluster.root)]


def test_every_write_is_routed_to_its_shard_and_visible(ray_cluster, tmp_path):
    with ClusterEngine(tmp_path / "c", shards=3, dim=DIM, embedder="hashing") as cluster:
        documents = corpus(40, seed=9, vectors=False)
        cluster.add_documents(documents[:30])
        cluster.add_document("solo", ["one more tea"], metadata={"n": -1})
        cluster.add_texts({"t-1": "coffee at nine", "t-2": "tea at four"}, metadata={"n": -2})
        cluster.upsert_documents([dict(documents[3], texts=["replaced text"]), *documents[30:]])
        ids = [d["id"] for d in documents] + ["solo", "t-1", "t-2"]
        on_disk = stored_on_disk(cluster)
        for i, part in enumerate(on_disk):
            assert part == {x for x in ids if shard_of(x, 3) == i}
        assert cluster.document_ids() == sorted(ids)
        assert cluster.get([documents[3]["id"]])[0].texts == ["replaced text"]
        assert [d.id for d in cluster.get(["t-2", "solo", "nope", "t-2"])] == ["t-2", "solo"]
        assert cluster.delete(["solo", "t-1", "nope"]) == 2
        assert cluster.delete(where={"n": {"$lt": 10}}) == 11  # ten documents and t-2
        assert len(cluster.get(where={"n": {"$lt": 10}})) == 0
        assert cluster.clear() == 30
        assert len(cluster) == 0 and cluster.document_ids() == []
        shutil.copytree(tmp_path / "c", tmp_path / "copy")  # same cluster id: would share the actors
        with pytest.raises(ClusterError, match="copied cluster folder"):
            ClusterEngine(tmp_path / "copy")
        cluster.add_document("still", ["served"])  # the original's actors were left running
        assert cluster.document_ids() == ["still"]


def test_a_write_a_shard_refuses_names_what_was_stored(ray_cluster, tmp_path):
    with ClusterEngine(tmp_path / "c", shards=3, dim=DIM, embedder="hashing") as cluster:
        cluster.add_document("taken", ["first"])
        with pytest.raises(RuntimeError, match="UNIQUE constraint failed"):  # one shard: the file's own error
            cluster.add_document("taken", ["again"])
        batch = [{"id": f"new-{i}", "texts": ["fresh"]} for i in range(12)] + [{"id": "taken", "texts": ["x"]}]
        with pytest.raises(ClusterWriteError) as caught:
            cluster.add_documents(batch)
        refused = shard_of("taken", 3)
        assert set(caught.value.failed) == {refused}
        assert set(caught.value.stored) == {shard_of(d["id"], 3) for d in batch} - {refused}
        assert f"shard {refused}" in str(caught.value)
        stored = {d.id for d in cluster.get([d["id"] for d in batch])}
        assert stored == {d["id"] for d in batch if shard_of(d["id"], 3) != refused} | {"taken"}
        with pytest.raises(ValueError, match="where"):
            cluster.delete(where={})
    with ClusterEngine(tmp_path / "plain", shards=2, dim=2) as plain:  # callers supply every vector
        with pytest.raises(ValueError, match="no embeddings"):
            plain.add_document("v", ["text"])
        plain.add_documents([{"id": f"v{i}", "texts": [f"vector {i}"], "embeddings": [[1.0, i]]} for i in range(6)])
        assert [h.document_id for h in plain.sparse("vector 4", k=2)] == ["v4", "v0"]
        assert [h.document_id for h in plain.hybrid("vector 4", [1.0, 4.0], k=1)] == ["v4"]
        with pytest.raises(RuntimeError, match="no embedding model"):
            plain.hybrid("vector 4", k=1)


def shard_pids(cluster):
    return {info.index: info.pid for info in cluster.shard_info()}


def kill_later(pid, delay):
    def run():
        time.sleep(delay)
        os.kill(pid, 9)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_a_shard_killed_mid_stream_restarts_and_no_answer_is_silently_partial(pair):
    cluster, single = pair
    expected = {q: single.search(q, k=10) for q in QUERIES}
    victim = 1
    before = shard_pids(cluster)[victim]
    killer = kill_later(before, 0.3)
    answers, partial = 0, 0
    deadline = time.monotonic() + 6
    while time.monotonic() < deadline:
        for query in QUERIES:
            assert cluster.search(query, k=10) == expected[query]  # waits out the restart
            answers += 1
            got = cluster.search(query, k=10, partial=True, timeout=1.0)
            if got.missing_shards:  # marked, and only the shards that answered are in it
                partial += 1
                assert victim in got.missing_shards
                assert all(cluster.shard_of(h.document_id) not in got.missing_shards for h in got)
            else:
                assert got == expected[query]
    killer.join()
    after = shard_pids(cluster)[victim]
    assert after != before  # a new process reopened the file
    assert answers >= 2 * len(QUERIES)  # searches ran across the restart
    # No write is reported done that was not committed, while the shard dies again.
    killer = kill_later(after, 0.2)
    written = []
    for i in range(60):
        document_id = f"stream-{i:02d}"
        cluster.add_document(document_id, [f"stream text {i}"], metadata={"stream": True})
        written.append(document_id)
    killer.join()
    assert [d.id for d in cluster.get(written)] == written
    assert cluster.delete(where={"stream": True}) == 60
    with pytest.raises(ShardUnavailableError) as caught:
        killer = kill_later(shard_pids(cluster)[victim], 0)
        killer.join()
        cluster.search("alpha", k=5, timeout=0.001)
    assert caught.value.shards and "partial=True" in str(caught.value)
    assert cluster.search("alpha", k=5) == single.search("alpha", k=5)
    # A write to a shard that is not back in time fails, naming it, and is not reported done.
    lone = next(f"late-{i}" for i in range(100) if shard_of(f"late-{i}", 3) == victim)
    kill_later(shard_pids(cluster)[victim], 0).join()
    cluster.timeout = 0.05
    try:
        with pytest.raises(ShardUnavailableError, match=f"shard {victim}") as caught:
            cluster.add_document(lone, ["written while the shard restarts"])
        assert caught.value.shards == (victim,)
    finally:
        cluster.timeout = 30
    cluster.shard_info()  # after the add, if it was still queued for the restarted shard, ran
    assert [d.texts for d in cluster.get([lone])] in ([], [["written while the shard restarts"]])
    cluster.delete([lone])


def test_a_search_that_gave_up_leaves_every_shard_able_to_answer(ray_cluster, tmp_path):
    # A fan-out that gives up on a restarting shard must not stall the healthy ones: its
    # calls are left to finish, since cancelling a queued actor call can hold back the
    # calls queued behind it for good.
    documents = corpus()
    single = Engine(":memory:", DIM, embedder="hashing")
    single.add_documents(documents)
    with ClusterEngine(tmp_path / "c", shards=3, dim=DIM, embedder="hashing", timeout=15) as cluster:
        cluster.add_documents(documents)
        for _ in range(3):  # the stall was a race: give it more than one chance
            os.kill(shard_pids(cluster)[1], 9)
            with pytest.raises(ShardUnavailableError):
                cluster.search("alpha", k=5, timeout=0.001)
            assert cluster.search("alpha", k=5) == single.search("alpha", k=5)


def test_a_lost_nodes_shards_restart_on_another_node(ray_cluster, pair):
    cluster, single = pair
    nodes = {node.node_id: node for node in ray_cluster.workers}
    hosted = [info for info in cluster.shard_info() if info.node_id in nodes]
    assert hosted, "no shard on a worker node"
    lost = hosted[0].node_id
    expected = single.search("river tea", k=10)
    try:
        ray_cluster.remove_worker(nodes[lost])
        started = time.monotonic()
        assert cluster.search("river tea", k=10) == expected
        assert cluster.get(["doc-0001"]) == single.get(["doc-0001"])
        print(f"searched again {time.monotonic() - started:.1f} s after the node was lost")
        assert lost not in {info.node_id for info in cluster.shard_info()}
    finally:
        ray_cluster.add_worker()


def test_a_new_driver_reconnects_to_the_same_shards(ray_cluster, tmp_path):
    root = tmp_path / "kept"
    documents = corpus(30, seed=2, vectors=False)
    with ClusterEngine(root, shards=2, dim=DIM, embedder="hashing") as cluster:
        cluster.add_documents(documents)
        expected = [h.document_id for h in cluster.search("alpha tea", k=8)]
    layout = json.loads((root / LAYOUT_FILE).read_text())
    assert (layout["shards"], layout["embedder"], layout["dim"], layout["files"]) == (
        2, "hashing", DIM, ["shard-000.db", "shard-001.db"])
    # A new driver: the MCP server over stdio, opened on the cluster's folder alone.
    pytest.importorskip("mcp", reason="the MCP server needs Python 3.10+")
    import asyncio

    from mcp import Client, StdioServerParameters

    async def session():
        params = StdioServerParameters(command=sys.executable, env=dict(os.environ), args=[
            "-m", "quillfen", "mcp", "--cluster", str(root), "--ray-address", ray_cluster.address])
        async with Client(params) as client:
            recalled = await client.call_tool("recall", {"query": "alpha tea", "k": 8, "decay": 0})
            got = await client.call_tool("get", {"id": expected[0]})
            return recalled.structured_content["memories"], got.structured_content

    memories, first = asyncio.run(asyncio.wait_for(session(), 120))
    assert [m["id"] for m in memories] == expected
    assert first["text"] == "\n".join(next(d["texts"] for d in documents if d["id"] == expected[0]))
    with pytest.raises(ValueError, match="shards=3, but .* has 2 shards"):
        ClusterEngine(root, shards=3)
    with pytest.raises(ValueError, match="dim=8, but .* has dimension 32"):
        ClusterEngine(root, dim=8)
    with pytest.raises(ValueError, match="embedder: .* holds the 'hashing' embedder"):
        ClusterEngine(root, embedder="all-MiniLM-L6-v2")
    with pytest.raises(ValueError, match="shards: .* holds no cluster yet"):
        ClusterEngine(tmp_path / "empty")
    os.rename(root / "shard-001.db", root / "moved.db")
    with pytest.raises(ClusterError, match="shard 1: its database .* is missing"):
        ClusterEngine(root)


def test_bulk_ingestion_stores_what_one_file_stores(ray_cluster, tmp_path):
    rng = random.Random(4)
    documents = [{"id": f"bulk-{d:03d}", "text": " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 60))),
                  "metadata": {"batch": d % 3} if d % 4 else None, "created_at": 1_700_000_000 + d}
                 for d in range(45)]
    reports = []
    with ClusterEngine(tmp_path / "bulk", shards=2, dim=DIM, embedder="hashing") as cluster:
        report = cluster.ingest(documents, window_tokens=16, overlap_tokens=4, embed_batch=10, write_batch_size=8,
                                concurrency=2, progress=lambda done, total: reports.append((done, total)))
        single = Engine(":memory:", DIM, embedder="hashing")
        for d in documents:
            from quillfen import chunk_text

            chunks = chunk_text(d["text"], 16, 4)
            single.native.add_documents([single.document_from_chunks(d["id"], chunks, metadata=d["metadata"])])
        assert report.documents == 45 and report.chunks == len(single)
        assert reports[-1] == (45, 45) and len(reports) >= 2
        assert [(r.id, r.texts, r.spans, r.metadata) for r in cluster.get()] == [
            (r.id, r.texts, r.spans, r.metadata) for r in single.get()]
        assert {r.id: r.created_at for r in cluster.get()} == {
            d["id"]: [float(d["created_at"])] * len(single.get([d["id"]])[0].texts) for d in documents}
        vector = HashingEmbedder(DIM).embed_query("river stone")
        assert [(h.document_id, h.chunk_index) for h in cluster.dense(vector, 10)] == [
            (h.document_id, h.chunk_index) for h in single.dense(vector, 10)]
        cluster.ingest(documents[:5], window_tokens=16, overlap_tokens=4, concurrency=1)  # replaced, not doubled
        assert len(cluster) == len(single)


def test_the_langchain_store_and_the_mcp_server_take_a_cluster(ray_cluster, tmp_path):
    pytest.importorskip("langchain_core", reason="the LangChain adapter needs Python 3.11+")
    pytest.importorskip("mcp", reason="the MCP server needs Python 3.10+")
    import asyncio

    from langchain_core.embeddings import DeterministicFakeEmbedding, FakeEmbeddings
    from mcp import Client

    from quillfen.integrations.langchain import LangChainEmbedder, QuillfenRetriever, QuillfenVectorStore
    from quillfen.mcp_server import create_server

    embedding = DeterministicFakeEmbedding(size=16)
    texts = [f"note {i} about {WORDS[i % len(WORDS)]} and {WORDS[(3 * i) % len(WORDS)]}" for i in range(25)]
    ids = [f"n{i:02d}" for i in range(25)]  # stored in id order: BM25 ties then agree with one file
    metadatas = [{"i": i} for i in range(25)]
    with ClusterEngine(tmp_path / "lc", shards=2, embedder=LangChainEmbedder(embedding)) as cluster:
        store = QuillfenVectorStore(embedding, cluster)
        single = QuillfenVectorStore(embedding)
        for target in (store, single):
            target.add_texts(texts, metadatas, ids=ids)
            target.delete(["n03"])
        assert store.similarity_search_with_score("tea river", k=6, filter={"i": {"$gt": 4}}) == \
            single.similarity_search_with_score("tea river", k=6, filter={"i": {"$gt": 4}})
        assert store.get_by_ids(["n05", "n03", "n01"]) == single.get_by_ids(["n05", "n03", "n01"])
        for mode in ("hybrid", "sparse"):
            assert QuillfenRetriever(vectorstore=store, k=5, mode=mode).invoke("tea") == \
                QuillfenRetriever(vectorstore=single, k=5, mode=mode).invoke("tea")
        store.close()  # the cluster is its creator's: still open
        assert len(cluster) == 24
        with pytest.raises(ValueError, match="path: the cluster embeds with"):
            QuillfenVectorStore(FakeEmbeddings(size=16), cluster)

        async def session():
            async with Client(create_server(cluster)) as client:
                stored = await client.call_tool("remember", {"text": "the kettle is in the shed",
                                                             "metadata": {"topic": "home"}})
                memory_id = stored.structured_content["result"]
                recalled = await client.call_tool("recall", {"query": "where is the kettle", "k": 3})
                forgotten = await client.call_tool("forget", {"where": {"topic": "home"}})
                return memory_id, recalled.structured_content["memories"], forgotten.structured_content

        memory_id, memories, forgotten = asyncio.run(session())
        assert memories[0]["id"] == memory_id and memories[0]["explanation"]["sparse_rank"] == 1
        assert forgotten == {"deleted": 1} and cluster.get([memory_id]) == []
