"""quillfen: an embeddable hybrid retrieval engine over one SQLite file.

:class:`Engine` is the everyday entry point; the record classes, ``chunk_text``,
``NativeEngine`` and the fusion functions of the native extension are re-exported
for callers who want the exact native contract.
"""

from importlib.metadata import PackageNotFoundError, version as _version

from _quillfen_ext import (
    Chunk,
    ChunkSearchResult,
    DocumentChunkInput,
    DocumentInput,
    NativeEngine,
    SearchExplanation,
    SparseStatistics,
    TextDocumentInput,
    chunk_text,
    fuse_results,
    fuse_results_explained,
)

from .engine import MODES, Engine
from .errors import IndexNotSavedError
from .files import NotTextError
from .results import Document, Explanation, Hit

try:
    __version__ = _version("quillfen")
except PackageNotFoundError:  # running from a source tree without an installed distribution
    __version__ = "0+unknown"

__all__ = [
    "Chunk",
    "ChunkSearchResult",
    "Document",
    "DocumentChunkInput",
    "DocumentInput",
    "Engine",
    "Explanation",
    "Hit",
    "IndexNotSavedError",
    "MODES",
    "NativeEngine",
    "NotTextError",
    "SearchExplanation",
    "SparseStatistics",
    "TextDocumentInput",
    "chunk_text",
    "fuse_results",
    "fuse_results_explained",
    "__version__",
]
