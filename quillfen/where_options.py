"""The command line's filter options: ``--where KEY=VALUE`` (repeatable) and ``--where-json``.

``--where`` takes ``KEY OP VALUE`` with OP one of ``=``, ``!=``, ``>``, ``>=``, ``<``
and ``<=`` (the first operator in the text splits it). VALUE is read as JSON when
it is valid JSON (``year=2020`` is the number 2020, ``draft=true`` the boolean,
``note=null`` null, ``code="007"`` the string "007") and as the plain string
otherwise (``user=ana``). NaN and Infinity are strings. KEY is a metadata field
(dots reach into nested objects) or one of the special keys ``$id`` and
``$created_at``. ``--where-json`` takes a whole filter object. All conditions given
must hold.
"""

from __future__ import annotations

import argparse
import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

#: Operators of ``--where`` and the filter operator each stands for (None: equality).
OPERATORS: Tuple[Tuple[str, Optional[str]], ...] = (
    ("!=", "$ne"), (">=", "$gte"), ("<=", "$lte"), ("=", None), (">", "$gt"), ("<", "$lt"),
)

Filter = Dict[str, Any]


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def _json_or_text(text: str) -> Any:
    try:
        return json.loads(text, parse_constant=_refuse_constant)
    except ValueError:
        return text


def where_condition(text: str) -> Filter:
    """One ``--where`` argument as a filter; argparse.ArgumentTypeError when it is not KEY OP VALUE."""
    found = [(text.find(symbol), -len(symbol), symbol, operator) for symbol, operator in OPERATORS if symbol in text]
    if not found:
        raise argparse.ArgumentTypeError(f"'{text}' is not KEY=VALUE (or KEY!=VALUE, KEY>VALUE, KEY>=VALUE, ...)")
    position, _, symbol, operator = min(found)
    key, value = text[:position].strip(), _json_or_text(text[position + len(symbol):])
    if not key:
        raise argparse.ArgumentTypeError(f"'{text}' has no KEY before '{symbol}'")
    return {key: value if operator is None else {operator: value}}


def where_json(text: str) -> Filter:
    """The ``--where-json`` argument; argparse.ArgumentTypeError unless it is a JSON object."""
    try:
        value = json.loads(text, parse_constant=_refuse_constant)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"not valid JSON ({exc})") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError(f"must be a JSON object, not {type(value).__name__}")
    return value


def add_where_options(parser: argparse.ArgumentParser, what: str) -> None:
    """Adds ``--where`` and ``--where-json`` to ``parser``; ``what`` says what they select."""
    parser.add_argument("--where", type=where_condition, action="append", default=[], metavar="KEY=VALUE",
                        help=f"only {what} whose metadata field KEY equals VALUE (JSON when valid, else text); "
                             "also KEY!=, >, >=, <, <= VALUE; the special keys $id and $created_at; repeatable")
    parser.add_argument("--where-json", type=where_json, default=None, metavar="JSON",
                        help=f"only {what} matching this filter object, e.g. "
                             "'{\"year\": {\"$gte\": 2020}, \"$or\": [{\"user\": \"ana\"}, {\"user\": \"bo\"}]}'")


def combined_filter(conditions: Sequence[Filter], whole: Optional[Filter]) -> Optional[Filter]:
    """Every condition of ``--where`` and ``--where-json`` together, or None when there is none."""
    parts: List[Filter] = list(conditions) + ([whole] if whole is not None else [])
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"$and": parts}
