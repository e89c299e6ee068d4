"""Non-finite vector components are refused with ValueError before anything is stored or searched."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quillfen import Engine

BAD = [math.nan, math.inf, -math.inf]


@pytest.fixture
def engine():
    with Engine(":memory:", dim=3) as engine:
        engine.add_document("kept", ["kept text"], [[1.0, 0.0, 0.0]])
        yield engine


@pytest.mark.parametrize("bad", BAD, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("as_array", [False, True], ids=["lists", "numpy"])
def test_bad_embeddings_store_nothing(engine, bad, as_array):
    rows = [[0.0, 1.0, 0.0], [0.5, bad, 0.5]]
    with pytest.raises(ValueError, match="document 'new' holds a non-finite value"):
        engine.add_document("new", ["fine", "broken"], np.array(rows, dtype=np.float32) if as_array else rows)
    assert len(engine) == 1


@pytest.mark.parametrize("bad", BAD, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("mode", ["dense", "hybrid", "memory"])
def test_bad_query_vectors_are_refused(engine, bad, mode):
    with pytest.raises(ValueError, match="query holds a non-finite value"):
        engine.search("kept", [bad, 0.0, 1.0], mode=mode)
    assert engine.search("kept", [1.0, 0.0, 0.0], mode=mode)[0].document_id == "kept"
