"""where= and ids= filters: exact against a brute-force evaluation in every leg,
malformed filters, hostile keys and values, metadata that is not JSON."""

from __future__ import annotations

import json
import random

import pytest

from quillfen import Engine
from quillfen.filters import MAX_NESTING

DIM = 8
MISSING = object()


def vec(seed: int) -> list:
    rng = random.Random(seed)
    return [rng.gauss(0.0, 1.0) for _ in range(DIM)]


def metadata_of(n: int):
    if n % 17 == 0:
        return "not json {" if n else None
    rng = random.Random(n)
    meta = {"group": f"g{n % 4}", "tags": {"lang": rng.choice(["en", "de"])}}
    if n % 5:
        meta["n"] = n if n % 3 else n + 0.5
    if n % 7 == 0:
        meta["flag"] = n % 2 == 0
    if n % 11 == 0:
        meta["group"] = None
    return meta


@pytest.fixture(scope="module")
def engine():
    with Engine(":memory:", dim=DIM) as engine:
        engine.add_documents(
            [
                {
                    "id": f"d{n}",
                    "texts": [f"common d{n}"],
                    "embeddings": [vec(n)],
                    "metadata": metadata_of(n),
                    "created_at": 1000 + n,
                }
                for n in range(60)
            ]
        )
        yield engine


def field(meta, path):
    for part in path.split("."):
        if not isinstance(meta, dict) or part not in meta:
            return MISSING
        meta = meta[part]
    return meta


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def equal(v, c):
    if v is MISSING:
        return False
    if c is None or isinstance(c, bool):
        return v is c
    if is_number(c):
        return is_number(v) and v == c
    return isinstance(v, str) and v == c


def ordered(v, c, op):
    same = (is_number(v) and is_number(c)) or (isinstance(v, str) and isinstance(c, str))
    return same and {"$gt": v > c, "$gte": v >= c, "$lt": v < c, "$lte": v <= c}[op]


def matches(where, n) -> bool:
    """The documented semantics, evaluated in Python."""
    meta = metadata_of(n)
    is_json = isinstance(meta, dict)
    for key, spec in where.items():
        if key == "$and":
            ok = all(matches(w, n) for w in spec)
        elif key == "$or":
            ok = any(matches(w, n) for w in spec)
        elif key == "$id":
            ok = f"d{n}" in ([spec] if isinstance(spec, str) else spec["$in"])
        elif key == "$created_at":
            t = 1000 + n
            ok = all(ordered(t, bound, op) for op, bound in spec.items())
        else:
            if not is_json:
                return False
            v = field(meta, key)
            ops = spec if isinstance(spec, dict) else {"$eq": spec}
            ok = True
            for op, c in ops.items():
                if op == "$eq":
                    ok &= equal(v, c)
                elif op == "$ne":
                    ok &= not equal(v, c)
                elif op == "$in":
                    ok &= any(equal(v, x) for x in c)
                elif op == "$nin":
                    ok &= not any(equal(v, x) for x in c)
                elif op == "$exists":
                    ok &= (v is not MISSING) == c
                else:
                    ok &= v is not MISSING and ordered(v, c, op)
        if not ok:
            return False
    return True


FILTERS = [
    {"group": "g1"},
    {"group": None},
    {"group": {"$ne": "g1"}},
    {"n": 12},
    {"n": {"$gt": 20, "$lte": 40}},
    {"n": {"$gte": 10.5}},
    {"n": {"$in": [1, 2, 3.5, "4", 7]}},
    {"n": {"$nin": [1, 2]}},
    {"flag": True},
    {"flag": {"$exists": True}},
    {"n": {"$exists": False}},
    {"tags.lang": "de"},
    {"tags.lang": {"$gt": "df"}},
    {"group": {"$lt": "g2"}},
    {"$or": [{"n": {"$lt": 5}}, {"group": "g3", "tags.lang": "en"}]},
    {"$and": [{"$or": [{"flag": False}, {"n": {"$gte": 50}}]}, {"group": {"$ne": None}}]},
    {"$id": {"$in": ["d1", "d2", "d34", "zz"]}, "n": {"$exists": True}},
    {"$created_at": {"$gte": 1010, "$lt": 1020.5}},
    {"$created_at": {"$gt": 1049.5}, "group": "g2"},
    {"group": "g1' OR '1'='1"},
    {"a'); DROP TABLE documents; --": {"$exists": False}},
]


@pytest.mark.parametrize("where", FILTERS, ids=[json.dumps(w) for w in FILTERS])
def test_every_leg_returns_exactly_the_documents_the_filter_allows(engine, where):
    expected = {f"d{n}" for n in range(60) if matches(where, n)}
    assert {h.document_id for h in engine.sparse("common", k=100, where=where)} == expected
    assert {h.document_id for h in engine.dense(vec(3), k=100, where=where)} == expected
    assert {h.document_id for h in engine.hybrid("common", vec(3), k=100, where=where)} == expected
    assert {x.document_id for x in engine.explain("common", vec(3), k=100, decay=0.2, where=where)} == expected


def test_the_k_best_allowed_hits_come_back(engine):
    where = {"group": "g2"}
    allowed = [h for h in engine.sparse("common d42 d2", k=100) if matches(where, int(h.document_id[1:]))]
    assert [h.document_id for h in engine.sparse("common d42 d2", k=2, where=where)] == [
        h.document_id for h in allowed[:2]
    ]
    nearest = [h for h in engine.dense(vec(3), k=100) if matches(where, int(h.document_id[1:]))]
    assert [h.document_id for h in engine.dense(vec(3), k=3, where=where)] == [h.document_id for h in nearest[:3]]


def test_ids_and_where_combine(engine):
    hits = engine.search("common", vec(1), k=100, mode="memory", ids=["d1", "d2", "d3"], where={"group": "g2"})
    assert {h.document_id for h in hits} == {"d2"}
    assert engine.sparse("common", ids=[]) == []
    assert {h.document_id for h in engine.sparse("common", k=100, ids=["d5"], where={"$id": "d5"})} == {"d5"}


MALFORMED = [
    ([1, 2], "a filter must be a dict"),
    ({"n": {"$regex": "x"}}, r"where\['n'\]\['\$regex'\]: unknown operator"),
    ({"$nor": []}, r"where\['\$nor'\]: unknown operator"),
    ({"n": {"$in": "abc"}}, "expected a list"),
    ({"n": {"$gt": True}}, "compares numbers or strings only"),
    ({"n": {"$gt": None}}, "compares numbers or strings only"),
    ({"n": {"$exists": 1}}, "expected True or False"),
    ({"n": [1, 2]}, "use {'\\$in'"),
    ({"n": {}}, "empty operator dict"),
    ({"n": {"deep": 1}}, "dotted field name"),
    ({"n": float("nan")}, "not a finite number"),
    ({"n": 2**70}, "does not fit in 64 bits"),
    ({"n": object()}, "expected a string, number, boolean or None"),
    ({'bad"key': 1}, "double quote"),
    ({"a..b": 1}, "empty part"),
    ({"tab\tkey": 1}, "control character"),
    ({3: 1}, "field names must be strings"),
    ({"$or": []}, "needs at least one filter"),
    ({"$or": [{"$id": "d1"}]}, r"\$id is allowed at the top level"),
    ({"$created_at": {"$eq": 5}}, "expected \\$gt, \\$gte, \\$lt or \\$lte"),
    ({"$created_at": {"$gt": "yesterday"}}, "finite number of Unix seconds"),
    ({"$id": 5}, "expected a document id"),
    ({"group": "g1\x00"}, "NUL character"),
    ({"group": {"$in": ["g1", "\x00"]}}, r"\['\$in'\]\[1\]: text .* NUL character"),
    ({"k" * 5000 + '"': 1}, "double quote"),
    ({"n": {"$" + "x" * 5000: 1}}, "unknown operator"),
    ({"n": 10**5000}, "does not fit in 64 bits"),
]


def nested(levels: int) -> dict:
    """A filter of ``levels`` nested $and/$or lists around one condition every document meets."""
    where = {"nothing": {"$exists": False}}
    for i in range(levels):
        where = {"$and" if i % 2 else "$or": [where, {"nothing": {"$exists": False}}]}
    return where


MALFORMED.append((nested(MAX_NESTING + 1), rf"nest at most {MAX_NESTING} levels deep"))
MALFORMED.append((nested(1000), rf"nest at most {MAX_NESTING} levels deep"))


@pytest.mark.parametrize("where, message", MALFORMED, ids=[m[:60] for _, m in MALFORMED])
def test_malformed_filters_raise_value_error_naming_the_part(engine, where, message):
    for search in (
        lambda: engine.sparse("common", where=where),
        lambda: engine.dense(vec(1), where=where),
        lambda: engine.explain("common", vec(1), where=where),
        lambda: engine.delete(where=where),
    ):
        with pytest.raises(ValueError, match=message) as raised:
            search()
        assert len(str(raised.value)) < 1024
    assert len(engine) == 60


def test_filters_nested_to_the_documented_depth_work(engine):
    everything = {f"d{n}" for n in range(60) if isinstance(metadata_of(n), dict)}
    assert {h.document_id for h in engine.sparse("common", k=100, where=nested(MAX_NESTING))} == everything


SPARSE = [1, 7, 12, 33, 55]  # values of n the long lists below hold, among 100,000 that match nothing
LONG = [
    {"n": {"$in": [10**6 + i for i in range(100_000)] + SPARSE}},
    {"n": {"$nin": [10**6 + i for i in range(100_000)] + SPARSE}},
    {"$or": [{"n": 10**6 + i} for i in range(100_000)] + [{"n": v} for v in SPARSE] + [{"group": "g3"}]},
    {"$id": {"$in": [f"x{i}" for i in range(100_000)] + ["d1", "d2", "d40"]}},
    {"group": {"$in": [f"g{i}" for i in range(4, 100_000)] + ["g1"]}},
]


@pytest.mark.parametrize("where", LONG, ids=["$in", "$nin", "$or", "$id $in", "$in of texts"])
def test_lists_of_100000_values_work_in_every_leg(engine, where):
    compact = {  # the same filter, short enough to evaluate in Python
        0: {"n": {"$in": SPARSE}},
        1: {"n": {"$nin": SPARSE}},
        2: {"$or": [{"n": {"$in": SPARSE}}, {"group": "g3"}]},
        3: {"$id": {"$in": ["d1", "d2", "d40"]}},
        4: {"group": "g1"},
    }[LONG.index(where)]
    expected = {f"d{n}" for n in range(60) if matches(compact, n)}
    assert {h.document_id for h in engine.sparse("common", k=100, where=where)} == expected
    assert {h.document_id for h in engine.dense(vec(3), k=100, where=where)} == expected
    assert {h.document_id for h in engine.hybrid("common", vec(3), k=100, where=where)} == expected
    assert {d.id for d in engine.get(where=where)} == expected


#: Filters in turn on one engine, each on reals that differ from the last one's past
#: the sixth significant digit, with the documents each must find.
REALS = [
    ({"x": {"$gte": 0.5e-7}}, {"a", "b", "c", "d", "e", "f"}),
    ({"x": {"$gte": 4e-7}}, {"c", "d", "e", "f"}),
    ({"x": 3e-7}, {"b"}),
    ({"x": 1e-7}, {"a"}),
    ({"x": 1.0000002}, {"e"}),
    ({"x": 1.0000001}, {"d"}),
    ({"x": {"$in": [1e-7, 1.0000002]}}, {"a", "e"}),
    ({"x": {"$in": [2e-7, 1.00000015]}}, set()),
    ({"x": {"$lt": 0.12345678905}}, {"a", "b", "c"}),
    ({"x": {"$lt": 0.12345678915}}, {"a", "b", "c", "f"}),
]


def test_reals_that_differ_past_the_sixth_digit_are_different_filters_in_every_mode(tmp_path):
    values = {"a": 1e-7, "b": 3e-7, "c": 5e-7, "d": 1.0000001, "e": 1.0000002, "f": 0.1234567891}
    with Engine(tmp_path / "reals.db", dim=DIM) as engine:
        engine.add_documents([{"id": key, "texts": [f"common {key}"], "embeddings": [vec(i)], "metadata": {"x": x}}
                              for i, (key, x) in enumerate(values.items())])
        for where, expected in REALS:
            for mode in ("dense", "sparse", "hybrid", "memory"):
                found = {h.document_id for h in engine.search("common", vec(1), k=10, mode=mode, where=where)}
                assert found == expected, (mode, where)
            assert {x.document_id for x in engine.explain("common", vec(1), k=10, where=where)} == expected


def test_bad_ids_are_refused(engine):
    with pytest.raises(ValueError, match="not a single string"):
        engine.sparse("common", ids="d1")
    with pytest.raises(ValueError, match=r"ids\[1\]: document ids are strings"):
        engine.sparse("common", ids=["d1", 2])


def test_delete_where_removes_what_the_search_filter_selects(tmp_path):
    with Engine(tmp_path / "db.sqlite", dim=DIM) as engine:
        engine.add_documents(
            [{"id": f"d{n}", "texts": ["common"], "embeddings": [vec(n)], "metadata": metadata_of(n),
              "created_at": 1000 + n} for n in range(60)]
        )
        with pytest.raises(ValueError, match="top level"):
            engine.delete(where={"$or": [{"group": "g1"}, {"$created_at": {"$lt": 1005}}]})
        doomed = {f"d{n}" for n in range(60) if matches({"group": "g1"}, n) or n < 5}
        assert engine.delete(where={"group": "g1"}) + engine.delete(where={"$created_at": {"$lt": 1005}}) == len(
            doomed
        )
        assert {h.document_id for h in engine.sparse("common", k=100)} == {f"d{n}" for n in range(60)} - doomed
        assert not engine.get(sorted(doomed))
    with Engine(tmp_path / "db.sqlite") as reopened:
        assert reopened.loaded_index_from_sidecar
        assert len(reopened) == 60 - len(doomed)
        assert reopened.dense(vec(7), k=1)[0].document_id == "d7"
