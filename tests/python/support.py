"""Builders shared by the tests: documents, text documents and small vectors."""

from __future__ import annotations

import _quillfen_ext as ext

MOCK_HEADER = "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1"
NO_MODEL = "RetrievalEngine: no embedding model attached -- call load_embedding_model() first"


def make_document(document_id, chunks, metadata=""):
    """A DocumentInput from (text, embedding) or (text, embedding, created_at) tuples."""
    doc = ext.DocumentInput()
    doc.document_id = document_id
    doc.metadata = metadata
    items = []
    for spec in chunks:
        chunk = ext.DocumentChunkInput()
        chunk.text = spec[0]
        chunk.embedding = spec[1]
        if len(spec) > 2:
            chunk.created_at_unix_seconds = spec[2]
        items.append(chunk)
    doc.chunks = items
    return doc


def make_text_document(document_id, text, metadata="", created_at=0):
    doc = ext.TextDocumentInput()
    doc.document_id = document_id
    doc.text = text
    doc.metadata = metadata
    doc.created_at_unix_seconds = created_at
    return doc


def unit(dim, i, scale=1.0):
    """The i-th basis vector of length dim, scaled."""
    v = [0.0] * dim
    v[i % dim] = scale
    return v


