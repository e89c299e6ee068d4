"""--where KEY OP VALUE and --where-json as filters: value typing, operators, errors."""

from __future__ import annotations

import argparse

import pytest

from quillfen.where_options import combined_filter, where_condition, where_json


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("user=ana", {"user": "ana"}),
        ("year=2020", {"year": 2020}),
        ("score=0.5", {"score": 0.5}),
        ("draft=true", {"draft": True}),
        ("note=null", {"note": None}),
        ('code="007"', {"code": "007"}),
        ("code=007", {"code": "007"}),  # not JSON (leading zero): the text as given
        ("ratio=NaN", {"ratio": "NaN"}),
        ("limit=Infinity", {"limit": "Infinity"}),
        ("empty=", {"empty": ""}),
        ("expr=a=b", {"expr": "a=b"}),
        ("author.name=Ana Lee", {"author.name": "Ana Lee"}),
        (" user = ana", {"user": " ana"}),  # the key is trimmed, the value kept as written
        ("year!=2020", {"year": {"$ne": 2020}}),
        ("year>=2020", {"year": {"$gte": 2020}}),
        ("year<=2020", {"year": {"$lte": 2020}}),
        ("year>2020", {"year": {"$gt": 2020}}),
        ("year<2020", {"year": {"$lt": 2020}}),
        ("title>b=c", {"title": {"$gt": "b=c"}}),
        ("$id=notes/a.txt", {"$id": "notes/a.txt"}),
        ("$created_at>=1700000000", {"$created_at": {"$gte": 1700000000}}),
    ],
)
def test_where_condition(text, expected):
    assert where_condition(text) == expected


@pytest.mark.parametrize(
    ("parse", "text", "message"),
    [
        (where_condition, "user", "'user' is not KEY=VALUE"),
        (where_condition, "=ana", "'=ana' has no KEY before '='"),
        (where_condition, "  >=3", "has no KEY before '>='"),
        (where_json, "{bad", "not valid JSON"),
        (where_json, "[1, 2]", "must be a JSON object, not list"),
        (where_json, '"user"', "must be a JSON object, not str"),
        (where_json, '{"x": NaN}', "not valid JSON"),
    ],
)
def test_malformed_arguments(parse, text, message):
    with pytest.raises(argparse.ArgumentTypeError, match=message):
        parse(text)


def test_conditions_are_combined_with_and():
    assert combined_filter([], None) is None
    assert combined_filter([{"a": 1}], None) == {"a": 1}
    assert combined_filter([], {"b": 2}) == {"b": 2}
    assert combined_filter([{"a": 1}, {"a": {"$ne": 3}}], {"b": 2}) == {"$and": [{"a": 1}, {"a": {"$ne": 3}}, {"b": 2}]}
