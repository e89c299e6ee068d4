"""Searching a collection split across several engines: SparseStatistics (summed, compared,
pickled), the statistics= argument of the text searches, and fuse_results, which together
give one engine's answer. The C++ differential test covers the cases; this checks the
binding end to end."""

from __future__ import annotations

import pickle
import random
import time

import pytest

import _quillfen_ext as ext
from support import make_document

DIM = 4
DAY = 86_400


def corpus():
    rng = random.Random(3)
    words = ["alpha", "beta", "gamma", "river", "COVID-19", "alpha"]
    documents = []
    for d in range(60):
        text = "alpha beta" if d % 6 == 0 else " ".join(rng.choice(words) for _ in range(rng.randint(2, 8)))
        vector = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        documents.append(make_document(f"doc-{d:03d}", [(text, vector, 1_600_000_000 + d * DAY)]))
    return documents


@pytest.fixture(scope="module")
def engines():
    """One engine holding every document and two holding half each, filled in id order."""
    documents = corpus()
    whole = ext.NativeEngine(":memory:", DIM)
    whole.add_documents(documents)
    parts = [ext.NativeEngine(":memory:", DIM) for _ in range(2)]
    for p, part in enumerate(parts):
        part.add_documents([doc for d, doc in enumerate(documents) if d % 3 % 2 == p])
    return whole, parts


def fields(hits):
    return [
        (h.document_id, h.chunk_index, h.text, h.score, h.bm25, h.metadata, h.created_at_unix_seconds) for h in hits
    ]


def explained(explanations):
    return [tuple(getattr(e, name) for name in dir(e) if not name.startswith("_")) for e in explanations]


QUERY = "alpha river alpha COVID-19"


def test_statistics_add_up_and_survive_pickling(engines):
    whole, parts = engines
    first, second = (part.sparse_statistics(QUERY) for part in parts)
    total = first + second
    assert total == whole.sparse_statistics(QUERY)
    assert [(p.text, p.row_count) for p in total.phrases] == [
        (p.text, p.row_count) for p in whole.sparse_statistics(QUERY).phrases
    ]
    assert [p.text for p in total.phrases] == ["alpha", "river", "COVID-19"]
    assert pickle.loads(pickle.dumps(total)) == total
    with pytest.raises(TypeError):
        hash(total)  # equal by value and changeable
    built = ext.SparseStatistics(
        row_count=total.row_count,
        token_count=total.token_count,
        phrases=[ext.SparseStatistics.Phrase(p.text, p.row_count) for p in total.phrases],
    )
    assert built == total
    built.token_count += 1
    assert built != total
    first += second
    assert first == total
    with pytest.raises(ValueError, match="different queries"):
        total + whole.sparse_statistics("alpha")


def test_parts_searched_with_the_sum_merge_and_fuse_into_the_whole_engines_answer(engines):
    whole, parts = engines
    total = parts[0].sparse_statistics(QUERY) + parts[1].sparse_statistics(QUERY)
    k = 10
    hits = [hit for part in parts for hit in part.search_sparse(QUERY, k, statistics=total)]
    sparse = sorted(hits, key=lambda h: (h.bm25, h.document_id, h.chunk_index))[:k]
    assert fields(sparse) == fields(whole.search_sparse(QUERY, k))
    assert fields(pickle.loads(pickle.dumps(sparse))) == fields(sparse)

    vector = [0.5, -0.25, 1.0, 0.0]
    dense = whole.search_dense(vector, k)
    assert fields(ext.fuse_results(dense, sparse, k)) == fields(whole.search_hybrid(QUERY, vector, k))
    assert explained(ext.fuse_results_explained(dense, sparse, k)) == explained(
        whole.search_explained(QUERY, vector, k)
    )
    for _ in range(5):  # within one second of the clock, so that both age hits alike
        now = int(time.time())
        expected = explained(whole.search_memory_explained(QUERY, vector, k, 0.3))
        fused = explained(ext.fuse_results_explained(dense, sparse, k, decay_lambda=0.3, now_unix_seconds=now))
        if int(time.time()) == now:
            assert fused == expected
            break
    else:
        pytest.fail("the clock moved on during every attempt")
    # Each part's fused searches read the statistics too.
    part_sparse = parts[0].search_sparse(QUERY, k, statistics=total)
    part_dense = parts[0].search_dense(vector, k)
    assert fields(parts[0].search_hybrid(QUERY, vector, k, statistics=total)) == fields(
        ext.fuse_results(part_dense, part_sparse, k)
    )
    assert fields(parts[0].search_memory(QUERY, vector, k, 0.0, statistics=total)) == fields(
        ext.fuse_results(part_dense, part_sparse, k, decay_lambda=0.0)
    )


@pytest.mark.parametrize(
    "search",
    [
        lambda e, s: e.search_sparse(QUERY, 5, statistics=s),
        lambda e, s: e.search_hybrid(QUERY, [1.0, 0, 0, 0], 5, statistics=s),
        lambda e, s: e.search_explained(QUERY, [1.0, 0, 0, 0], 5, statistics=s),
        lambda e, s: e.search_memory(QUERY, [1.0, 0, 0, 0], 5, 0.1, statistics=s, filter=ext.SearchFilter()),
        lambda e, s: e.search_memory_explained(QUERY, [1.0, 0, 0, 0], 5, 0.1, statistics=s),
    ],
)
def test_statistics_of_another_query_are_refused(engines, search):
    whole, _ = engines
    with pytest.raises(ValueError, match=r"^RetrievalEngine::search_\w+: the statistics are not of this query"):
        search(whole, whole.sparse_statistics("alpha river"))


def test_the_time_is_read_only_with_a_decay():
    with pytest.raises(ValueError, match="now_unix_seconds is read only with decay_lambda"):
        ext.fuse_results([], [], 5, now_unix_seconds=0)
