"""quillfen: an embeddable hybrid retrieval engine over one SQLite file."""

from importlib.metadata import PackageNotFoundError, version as _version

from _quillfen_ext import (
    Chunk,
    ChunkSearchResult,
    DocumentChunkInput,
    DocumentInput,
    NativeEngine,
    SearchExplanation,
    TextDocumentInput,
    chunk_text,
)

try:
    __version__ = _version("quillfen")
except PackageNotFoundError:  # running from a source tree without an installed distribution
    __version__ = "0+unknown"

__all__ = [
    "Chunk",
    "ChunkSearchResult",
    "DocumentChunkInput",
    "DocumentInput",
    "NativeEngine",
    "SearchExplanation",
    "TextDocumentInput",
    "chunk_text",
    "__version__",
]
