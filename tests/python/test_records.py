"""The record classes of _quillfen_ext: constructors, properties and conversions."""

import gc

import pytest

import _quillfen_ext as ext


def test_module_docstring():
    assert ext.__doc__ == "Internal nanobind extension for quillfen -- import quillfen instead."


@pytest.mark.parametrize("cls", [ext.Chunk, ext.ChunkSearchResult, ext.SearchExplanation])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    ("cls", "defaults"),
    [
        (
            ext.DocumentChunkInput,
            {"text": "", "embedding": [], "start_token": 0, "end_token": 0, "created_at_unix_seconds": 0},
        ),
        (ext.DocumentInput, {"document_id": "", "metadata": "", "chunks": []}),
        (ext.TextDocumentInput, {"document_id": "", "text": "", "metadata": "", "created_at_unix_seconds": 0}),
    ],
)
def test_input_defaults_and_no_field_arguments(cls, defaults):
    record = cls()
    assert {name: getattr(record, name) for name in defaults} == defaults
    with pytest.raises(TypeError):
        cls("x")
    with pytest.raises(TypeError):
        cls(**{next(iter(defaults)): defaults[next(iter(defaults))]})


@pytest.mark.parametrize(
    ("cls", "field", "value", "expected"),
    [
        (ext.DocumentChunkInput, "text", "h\u00e9llo\0world", "h\u00e9llo\0world"),
        (ext.DocumentChunkInput, "embedding", (1, 2.5, -3), [1.0, 2.5, -3.0]),
        (ext.DocumentChunkInput, "embedding", [0.1], [pytest.approx(0.1, rel=1e-7)]),
        (ext.DocumentChunkInput, "start_token", 2**64 - 1, 2**64 - 1),
        (ext.DocumentChunkInput, "end_token", 7, 7),
        (ext.DocumentChunkInput, "created_at_unix_seconds", -1, -1),
        (ext.DocumentChunkInput, "created_at_unix_seconds", -(2**63), -(2**63)),
        (ext.DocumentInput, "document_id", "doc-\u4e2d", "doc-\u4e2d"),
        (ext.DocumentInput, "metadata", '{"k": 1}', '{"k": 1}'),
        (ext.TextDocumentInput, "text", "raw text", "raw text"),
        (ext.TextDocumentInput, "created_at_unix_seconds", 2**63 - 1, 2**63 - 1),
    ],
)
def test_assignments_round_trip(cls, field, value, expected):
    record = cls()
    setattr(record, field, value)
    assert getattr(record, field) == expected


@pytest.mark.parametrize(
    ("cls", "field", "value"),
    [
        (ext.DocumentChunkInput, "start_token", -1),
        (ext.DocumentChunkInput, "end_token", 2**64),
        (ext.DocumentChunkInput, "created_at_unix_seconds", 2**63),
        (ext.DocumentChunkInput, "embedding", "abc"),
        (ext.DocumentChunkInput, "embedding", b"abc"),
        (ext.DocumentChunkInput, "embedding", [1.0, "x"]),
        (ext.DocumentChunkInput, "text", b"bytes"),
        (ext.DocumentChunkInput, "text", "\ud800"),
        (ext.DocumentInput, "chunks", [ext.DocumentChunkInput(), 3]),
        (ext.TextDocumentInput, "document_id", 5),
    ],
)
def test_failed_conversions_raise_type_error_and_assign_nothing(cls, field, value):
    record = cls()
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    assert getattr(record, field) == before


def test_embedding_reads_are_copies():
    chunk = ext.DocumentChunkInput()
    chunk.embedding = [1.0, 2.0]
    values = chunk.embedding
    values.append(3.0)
    values[0] = 9.0
    assert chunk.embedding == [1.0, 2.0]


def make_chunk(text):
    chunk = ext.DocumentChunkInput()
    chunk.text = text
    return chunk


def test_chunks_items_write_through_but_list_changes_do_not():
    doc = ext.DocumentInput()
    doc.chunks = [make_chunk("a"), make_chunk("b")]
    doc.chunks[0].text = "changed"
    doc.chunks[1].embedding = [1.0]
    items = doc.chunks
    items.append(make_chunk("c"))
    del items[0]
    assert [c.text for c in doc.chunks] == ["changed", "b"]
    assert doc.chunks[1].embedding == [1.0]


def test_assigning_chunks_copies_the_given_records():
    source = make_chunk("original")
    doc = ext.DocumentInput()
    doc.chunks = [source]
    source.text = "edited later"
    assert doc.chunks[0].text == "original"


def test_items_keep_their_document_alive_and_survive_reassignment():
    doc = ext.DocumentInput()
    doc.chunks = [make_chunk(f"old{i}") for i in range(3)]
    item = doc.chunks[2]
    for round_ in range(50):
        doc.chunks = [make_chunk(f"new{round_}")]
    # The old item still refers to valid storage and can be read and written.
    assert item.text == "old2"
    item.text = "still usable"
    assert item.text == "still usable"
    assert [c.text for c in doc.chunks] == ["new49"]
    del doc
    gc.collect()
    assert item.text == "still usable"


@pytest.mark.parametrize(
    ("cls", "field"),
    [
        (ext.Chunk, "text"),
        (ext.ChunkSearchResult, "score"),
        (ext.SearchExplanation, "final_rank"),
    ],
)
def test_result_properties_are_read_only(cls, field):
    prop = cls.__dict__[field]
    assert isinstance(prop, property) and prop.fset is None


def test_result_classes_expose_every_field():
    assert {"document_id", "chunk_index", "text", "score"} <= set(dir(ext.ChunkSearchResult))
    assert {
        "document_id", "chunk_index", "text", "dense_present", "dense_distance", "dense_rank",
        "sparse_present", "sparse_bm25_score", "sparse_rank", "fused_score", "final_rank",
        "created_at_unix_seconds", "age_seconds", "recency_factor", "decayed_score",
    } <= set(dir(ext.SearchExplanation))


def test_quillfen_reexports_the_records():
    import quillfen

    for name in ("Chunk", "DocumentChunkInput", "DocumentInput", "TextDocumentInput",
                 "ChunkSearchResult", "SearchExplanation", "chunk_text"):
        assert getattr(quillfen, name) is getattr(ext, name)
    assert isinstance(quillfen.__version__, str)
