"""Mongo-style ``where`` filters, compiled into the engine's ``SearchFilter``.

A filter is a dict. Each plain key names a metadata field (dots reach into nested
objects: ``"author.name"``) and maps to a value (equality) or to a dict of operators:
``$eq``, ``$ne``, ``$gt``, ``$gte``, ``$lt``, ``$lte``, ``$in``, ``$nin`` and
``$exists``. ``$and`` and ``$or`` take lists of filters and nest freely. Two special
keys apply at the top level only: ``$id`` (a document id, or ``{"$in": [...]}``)
and ``$created_at`` (a range of chunk creation times in Unix seconds, with ``$gt``,
``$gte``, ``$lt`` and ``$lte``). Every condition of a dict must hold.

Equality is by JSON type and value (``1`` equals ``1.0`` but not ``"1"`` or
``True``); the orderings compare numbers with numbers and texts with texts.
``$ne`` and ``$nin`` also hold when the field is missing. Documents whose metadata
is not JSON match no metadata condition. Texts compare exactly; a text value holding
a NUL character is refused (document ids may hold one).

Lists are cheap: ``$in`` and ``$nin`` of any length (100,000 values, say), and an
``$or`` of equalities on one field, become one membership test. ``$and`` and ``$or``
nest at most :data:`MAX_NESTING` levels deep. Malformed filters raise ValueError with a
short message that names the bad part (``where['$or'][3]['year']['$gt']: ...``).

>>> compile_filter({"user": "ana", "year": {"$gte": 2020}}, None) is not None
True
"""

from __future__ import annotations

import math
from typing import Any, Iterable, List, Mapping, Optional

from _quillfen_ext import FilterValue, MetadataCondition, SearchFilter

Op = MetadataCondition.Op

_COMPARISONS = {"$gt": Op.GT, "$gte": Op.GTE, "$lt": Op.LT, "$lte": Op.LTE}
_FIELD_OPERATORS = {"$eq", "$ne", "$in", "$nin", "$exists", *_COMPARISONS}
_INT64 = (-(2**63), 2**63 - 1)

#: ``$and`` and ``$or`` nest at most this many levels deep.
MAX_NESTING = 16

#: Keys and values are cut to this many characters in messages.
_MAX_SHOWN = 40


def _type_name(value: Any) -> str:
    return type(value).__name__


def _shown(value: Any) -> str:
    """``repr(value)`` cut short, so that a message naming it stays short."""
    text = repr(value) if not isinstance(value, int) or abs(value) < 10**_MAX_SHOWN else "a huge integer"
    return text if len(text) <= _MAX_SHOWN else text[: _MAX_SHOWN - 3] + "..."


def _value(value: Any, where: str) -> FilterValue:
    """A scalar as a FilterValue; ValueError for anything else."""
    out = FilterValue()
    if value is None:
        out.kind = FilterValue.Kind.NULL
    elif isinstance(value, bool):
        out.kind = FilterValue.Kind.BOOL
        out.boolean = value
    elif isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise ValueError(f"{where}: integer {_shown(value)} does not fit in 64 bits")
        out.kind = FilterValue.Kind.INTEGER
        out.integer = value
    elif isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{where}: {value} is not a finite number")
        out.kind = FilterValue.Kind.REAL
        out.real = value
    elif isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"{where}: text {_shown(value)} holds a NUL character, which metadata comparisons "
                             "cannot keep exact")
        out.kind = FilterValue.Kind.TEXT
        out.text = value
    else:
        raise ValueError(f"{where}: expected a string, number, boolean or None, got {_type_name(value)}")
    return out


def _path(key: Any, where: str) -> List[str]:
    if not isinstance(key, str):
        raise ValueError(f"{where}: field names must be strings, got {_type_name(key)}")
    parts = key.split(".")
    for part in parts:
        if not part:
            raise ValueError(f"{where}: field name {_shown(key)} has an empty part")
        if '"' in part or "\\" in part or any(ord(ch) < 0x20 for ch in part):
            raise ValueError(f"{where}: field name {_shown(key)} holds a double quote, a backslash or a control "
                             "character")
    return parts


def _leaf(op: Any, path: List[str], values: List[FilterValue]) -> MetadataCondition:
    condition = MetadataCondition()
    condition.op = op
    condition.path = path
    condition.values = values
    return condition


def _combined(op: Any, children: List[MetadataCondition]) -> MetadataCondition:
    if len(children) == 1:
        return children[0]
    condition = MetadataCondition()
    condition.op = op
    condition.children = children
    return condition


def _list_of(values: Any, where: str) -> list:
    if isinstance(values, (str, bytes)) or not isinstance(values, (list, tuple)):
        raise ValueError(f"{where}: expected a list, got {_type_name(values)}")
    return list(values)


def _field(key: str, spec: Any, where: str) -> MetadataCondition:
    path = _path(key, where)
    if not isinstance(spec, Mapping):
        if isinstance(spec, (list, tuple)):
            raise ValueError(f"{where}: a list is no value to compare with; use {{'$in': [...]}}")
        return _leaf(Op.EQ, path, [_value(spec, where)])
    if not spec:
        raise ValueError(f"{where}: an empty operator dict")
    conditions = []
    for op, operand in spec.items():
        at = f"{where}[{_shown(op)}]"
        if op not in _FIELD_OPERATORS:
            if isinstance(op, str) and op.startswith("$"):
                raise ValueError(f"{at}: unknown operator; expected one of {', '.join(sorted(_FIELD_OPERATORS))}")
            raise ValueError(f"{where}: nested objects are not values; reach into them with a dotted field name")
        if op in ("$eq", "$ne"):
            conditions.append(_leaf(Op.EQ if op == "$eq" else Op.NE, path, [_value(operand, at)]))
        elif op in _COMPARISONS:
            value = _value(operand, at)
            if value.kind not in (FilterValue.Kind.INTEGER, FilterValue.Kind.REAL, FilterValue.Kind.TEXT):
                raise ValueError(f"{at}: compares numbers or strings only, got {_type_name(operand)}")
            conditions.append(_leaf(_COMPARISONS[op], path, [value]))
        elif op in ("$in", "$nin"):
            items = _list_of(operand, at)
            values = [_value(item, f"{at}[{i}]") for i, item in enumerate(items)]
            conditions.append(_leaf(Op.IN if op == "$in" else Op.NIN, path, values))
        else:
            if not isinstance(operand, bool):
                raise ValueError(f"{at}: expected True or False, got {_type_name(operand)}")
            conditions.append(_leaf(Op.EXISTS if operand else Op.MISSING, path, []))
    return _combined(Op.AND, conditions)


def _metadata(where_dict: Any, where: str, out: Optional[SearchFilter], nesting: int = 0) -> MetadataCondition:
    """The metadata condition of a filter dict nested in ``nesting`` $and/$or lists
    (``out``, the whole filter, is given at the top level only)."""
    if not isinstance(where_dict, Mapping):
        raise ValueError(f"{where}: a filter must be a dict, got {_type_name(where_dict)}")
    conditions = []
    for key, spec in where_dict.items():
        at = f"{where}[{_shown(key)}]"
        if key in ("$and", "$or"):
            if nesting >= MAX_NESTING:
                raise ValueError(f"{at}: $and and $or nest at most {MAX_NESTING} levels deep")
            items = _list_of(spec, at)
            if not items:
                raise ValueError(f"{at}: needs at least one filter")
            children = [_metadata(item, f"{at}[{i}]", None, nesting + 1) for i, item in enumerate(items)]
            conditions.append(_combined(Op.AND if key == "$and" else Op.OR, children))
        elif key in ("$id", "$created_at"):
            if out is None:
                raise ValueError(f"{at}: {key} is allowed at the top level of a filter only")
            if key == "$id":
                _document_ids(spec, at, out)
            else:
                _created_at(spec, at, out)
        elif isinstance(key, str) and key.startswith("$"):
            raise ValueError(f"{at}: unknown operator; expected $and, $or, $id, $created_at or a field name")
        else:
            conditions.append(_field(key, spec, at))
    if not conditions:
        return MetadataCondition()  # no metadata condition: every document
    return _combined(Op.AND, conditions)


def _text_list(values: Any, where: str) -> List[str]:
    items = _list_of(values, where)
    for i, item in enumerate(items):
        if not isinstance(item, str):
            raise ValueError(f"{where}[{i}]: document ids are strings, got {_type_name(item)}")
    return items


def _restrict_ids(out: SearchFilter, ids: List[str]) -> None:
    if out.document_ids is None:
        out.document_ids = ids
    else:
        allowed = set(ids)
        out.document_ids = [i for i in out.document_ids if i in allowed]


def _document_ids(spec: Any, where: str, out: SearchFilter) -> None:
    if isinstance(spec, str):
        _restrict_ids(out, [spec])
    elif isinstance(spec, Mapping) and set(spec) <= {"$eq", "$in"} and spec:
        if "$eq" in spec:
            if not isinstance(spec["$eq"], str):
                raise ValueError(f"{where}['$eq']: document ids are strings, got {_type_name(spec['$eq'])}")
            _restrict_ids(out, [spec["$eq"]])
        if "$in" in spec:
            _restrict_ids(out, _text_list(spec["$in"], f"{where}['$in']"))
    else:
        raise ValueError(f"{where}: expected a document id or {{'$in': [ids]}}")


def _created_at(spec: Any, where: str, out: SearchFilter) -> None:
    if not isinstance(spec, Mapping) or not spec:
        raise ValueError(f"{where}: expected a dict of $gt, $gte, $lt and $lte bounds")
    for op, bound in spec.items():
        at = f"{where}[{_shown(op)}]"
        if op not in _COMPARISONS:
            raise ValueError(f"{at}: unknown operator; expected $gt, $gte, $lt or $lte")
        if isinstance(bound, bool) or not isinstance(bound, (int, float)) or not math.isfinite(bound):
            raise ValueError(f"{at}: expected a finite number of Unix seconds, got {_shown(bound)}")
        # Creation times are whole seconds: every bound becomes [from, before).
        if op in ("$gte", "$gt"):
            low = math.ceil(bound) if op == "$gte" else math.floor(bound) + 1
            if out.created_at_from is None or low > out.created_at_from:
                out.created_at_from = _clamped(low)
        else:
            high = math.ceil(bound) if op == "$lt" else math.floor(bound) + 1
            if out.created_at_before is None or high < out.created_at_before:
                out.created_at_before = _clamped(high)


def _clamped(value: int) -> int:
    return max(_INT64[0], min(_INT64[1], value))


def compile_filter(where: Optional[Mapping[str, Any]], ids: Optional[Iterable[str]]) -> Optional[SearchFilter]:
    """The ``SearchFilter`` for ``where`` and ``ids`` (both must hold), or None for no filter.

    Raises ValueError naming the part of ``where`` (or ``ids``) that is malformed.
    """
    if where is None and ids is None:
        return None
    out = SearchFilter()
    if ids is not None:
        if isinstance(ids, (str, bytes)):
            raise ValueError("ids: expected a list of document ids, not a single string")
        out.document_ids = _text_list(list(ids), "ids")
    if where is not None:
        out.metadata = _metadata(where, "where", out)
    return out
