"""Internal nanobind extension for quillfen -- import quillfen instead."""

from collections.abc import Sequence
import enum


class Chunk:
    @property
    def text(self) -> str: ...

    @property
    def start_token(self) -> int: ...

    @property
    def end_token(self) -> int: ...

def chunk_text(text: str, window_tokens: int, overlap_tokens: int) -> list[Chunk]:
    """
    Split `text` into overlapping token windows. See chunking for the exact contract.
    """

class DocumentChunkInput:
    def __init__(self) -> None: ...

    @property
    def text(self) -> str: ...

    @text.setter
    def text(self, arg: str, /) -> None: ...

    @property
    def embedding(self) -> list[float]: ...

    @embedding.setter
    def embedding(self, arg: Sequence[float], /) -> None: ...

    @property
    def start_token(self) -> int: ...

    @start_token.setter
    def start_token(self, arg: int, /) -> None: ...

    @property
    def end_token(self) -> int: ...

    @end_token.setter
    def end_token(self, arg: int, /) -> None: ...

    @property
    def created_at_unix_seconds(self) -> int: ...

    @created_at_unix_seconds.setter
    def created_at_unix_seconds(self, arg: int, /) -> None: ...

class DocumentInput:
    def __init__(self) -> None: ...

    @property
    def document_id(self) -> str: ...

    @document_id.setter
    def document_id(self, arg: str, /) -> None: ...

    @property
    def metadata(self) -> str: ...

    @metadata.setter
    def metadata(self, arg: str, /) -> None: ...

    @property
    def chunks(self) -> list[DocumentChunkInput]: ...

    @chunks.setter
    def chunks(self, arg: Sequence[DocumentChunkInput], /) -> None: ...

class TextDocumentInput:
    def __init__(self) -> None: ...

    @property
    def document_id(self) -> str: ...

    @document_id.setter
    def document_id(self, arg: str, /) -> None: ...

    @property
    def text(self) -> str: ...

    @text.setter
    def text(self, arg: str, /) -> None: ...

    @property
    def metadata(self) -> str: ...

    @metadata.setter
    def metadata(self, arg: str, /) -> None: ...

    @property
    def created_at_unix_seconds(self) -> int: ...

    @created_at_unix_seconds.setter
    def created_at_unix_seconds(self, arg: int, /) -> None: ...

class ChunkSearchResult:
    @property
    def document_id(self) -> str: ...

    @property
    def chunk_index(self) -> int: ...

    @property
    def text(self) -> str: ...

    @property
    def score(self) -> float: ...

    @property
    def metadata(self) -> str: ...

    @property
    def created_at_unix_seconds(self) -> int: ...

    @property
    def bm25(self) -> float: ...

    def __getstate__(self) -> tuple[str, int, str, float, str, int, float]: ...

    def __setstate__(self, arg: tuple[str, int, str, float, str, int, float], /) -> None: ...

class SearchExplanation:
    @property
    def document_id(self) -> str: ...

    @property
    def chunk_index(self) -> int: ...

    @property
    def text(self) -> str: ...

    @property
    def dense_present(self) -> bool: ...

    @property
    def dense_distance(self) -> float: ...

    @property
    def dense_rank(self) -> int: ...

    @property
    def sparse_present(self) -> bool: ...

    @property
    def sparse_bm25_score(self) -> float: ...

    @property
    def sparse_rank(self) -> int: ...

    @property
    def fused_score(self) -> float: ...

    @property
    def final_rank(self) -> int: ...

    @property
    def created_at_unix_seconds(self) -> int: ...

    @property
    def age_seconds(self) -> float: ...

    @property
    def recency_factor(self) -> float: ...

    @property
    def decayed_score(self) -> float: ...

    @property
    def metadata(self) -> str: ...

    @property
    def chunk_created_at_unix_seconds(self) -> int: ...

class ChunkRecord:
    @property
    def chunk_index(self) -> int: ...

    @property
    def text(self) -> str: ...

    @property
    def start_token(self) -> int: ...

    @property
    def end_token(self) -> int: ...

    @property
    def created_at_unix_seconds(self) -> int: ...

class DocumentRecord:
    @property
    def document_id(self) -> str: ...

    @property
    def metadata(self) -> str: ...

    @property
    def chunks(self) -> list[ChunkRecord]: ...

class SparseStatistics:
    def __init__(self, row_count: int = 0, token_count: int = 0, phrases: Sequence[SparseStatistics.Phrase] = []) -> None: ...

    class Phrase:
        def __init__(self, text: str = '', row_count: int = 0) -> None: ...

        @property
        def text(self) -> str: ...

        @text.setter
        def text(self, arg: str, /) -> None: ...

        @property
        def row_count(self) -> int: ...

        @row_count.setter
        def row_count(self, arg: int, /) -> None: ...

        def __eq__(self, arg: SparseStatistics.Phrase, /) -> bool: ...

        def __ne__(self, arg: SparseStatistics.Phrase, /) -> bool: ...

        __hash__: None = None

    __hash__: None = None

    @property
    def row_count(self) -> int: ...

    @row_count.setter
    def row_count(self, arg: int, /) -> None: ...

    @property
    def token_count(self) -> int: ...

    @token_count.setter
    def token_count(self, arg: int, /) -> None: ...

    @property
    def phrases(self) -> list[SparseStatistics.Phrase]: ...

    @phrases.setter
    def phrases(self, arg: Sequence[SparseStatistics.Phrase], /) -> None: ...

    def __eq__(self, arg: SparseStatistics, /) -> bool: ...

    def __ne__(self, arg: SparseStatistics, /) -> bool: ...

    def __add__(self, arg: SparseStatistics, /) -> SparseStatistics:
        """
        The statistics of two collections together: ValueError for different queries.
        """

    def __iadd__(self, arg: SparseStatistics, /) -> SparseStatistics: ...

    def __getstate__(self) -> tuple[int, int, list[tuple[str, int]]]: ...

    def __setstate__(self, arg: tuple[int, int, Sequence[tuple[str, int]]], /) -> None: ...

class FilterValue:
    def __init__(self) -> None: ...

    class Kind(enum.Enum):
        NULL = 0

        BOOL = 1

        INTEGER = 2

        REAL = 3

        TEXT = 4

    @property
    def kind(self) -> FilterValue.Kind: ...

    @kind.setter
    def kind(self, arg: FilterValue.Kind, /) -> None: ...

    @property
    def boolean(self) -> bool: ...

    @boolean.setter
    def boolean(self, arg: bool, /) -> None: ...

    @property
    def integer(self) -> int: ...

    @integer.setter
    def integer(self, arg: int, /) -> None: ...

    @property
    def real(self) -> float: ...

    @real.setter
    def real(self, arg: float, /) -> None: ...

    @property
    def text(self) -> str: ...

    @text.setter
    def text(self, arg: str, /) -> None: ...

class MetadataCondition:
    def __init__(self) -> None: ...

    class Op(enum.Enum):
        EQ = 0

        NE = 1

        GT = 2

        GTE = 3

        LT = 4

        LTE = 5

        IN = 6

        NIN = 7

        EXISTS = 8

        MISSING = 9

        AND = 10

        OR = 11

    @property
    def op(self) -> MetadataCondition.Op: ...

    @op.setter
    def op(self, arg: MetadataCondition.Op, /) -> None: ...

    @property
    def path(self) -> list[str]: ...

    @path.setter
    def path(self, arg: Sequence[str], /) -> None: ...

    @property
    def values(self) -> list[FilterValue]: ...

    @values.setter
    def values(self, arg: Sequence[FilterValue], /) -> None: ...

    @property
    def children(self) -> list[MetadataCondition]: ...

    @children.setter
    def children(self, arg: Sequence[MetadataCondition], /) -> None: ...

class SearchFilter:
    def __init__(self) -> None: ...

    @property
    def document_ids(self) -> list[str] | None: ...

    @document_ids.setter
    def document_ids(self, arg: Sequence[str] | None, /) -> None: ...

    @property
    def metadata(self) -> MetadataCondition: ...

    @metadata.setter
    def metadata(self, arg: MetadataCondition, /) -> None: ...

    @property
    def created_at_from(self) -> int | None: ...

    @created_at_from.setter
    def created_at_from(self, arg: int | None, /) -> None: ...

    @property
    def created_at_before(self) -> int | None: ...

    @created_at_before.setter
    def created_at_before(self, arg: int | None, /) -> None: ...

class IndexNotSavedError(RuntimeError):
    """
    The batch was committed, but the dense index or its sidecar file could not be brought up to date afterwards (or a checkpoint could not save); the next open takes in what the sidecar lacks. Do not retry the batch.
    """

class NativeEngine:
    def __init__(self, db_path: str, dim: int, *, read_only: bool = False, stemming: bool = False, threads: int = 1, checkpoints: bool = False, checkpoint_share: float = 0.01, checkpoint_seconds: float = 300.0) -> None: ...

    def add_documents(self, documents: Sequence[DocumentInput], *, threads: int = 1) -> None: ...

    def checkpoint(self) -> None: ...

    def unsaved_changes(self) -> int: ...

    def chunk_count(self) -> int: ...

    def loaded_index_from_sidecar(self) -> bool: ...

    def stemming(self) -> bool: ...

    def search_dense(self, query: Sequence[float], k: int, *, filter: SearchFilter | None = None) -> list[ChunkSearchResult]: ...

    def search_sparse(self, query_text: str, k: int, *, filter: SearchFilter | None = None, statistics: SparseStatistics | None = None) -> list[ChunkSearchResult]: ...

    def search_hybrid(self, query_text: str, query_vec: Sequence[float], k: int, *, filter: SearchFilter | None = None, statistics: SparseStatistics | None = None) -> list[ChunkSearchResult]: ...

    def search_explained(self, query_text: str, query_vec: Sequence[float], k: int, *, filter: SearchFilter | None = None, statistics: SparseStatistics | None = None) -> list[SearchExplanation]: ...

    def search_memory(self, query_text: str, query_vec: Sequence[float], k: int, decay_lambda: float, *, filter: SearchFilter | None = None, statistics: SparseStatistics | None = None) -> list[ChunkSearchResult]: ...

    def search_memory_explained(self, query_text: str, query_vec: Sequence[float], k: int, decay_lambda: float, *, filter: SearchFilter | None = None, statistics: SparseStatistics | None = None) -> list[SearchExplanation]: ...

    def sparse_statistics(self, query_text: str) -> SparseStatistics: ...

    def delete_documents(self, document_ids: Sequence[str]) -> int: ...

    def delete_where(self, filter: SearchFilter) -> int: ...

    def upsert_documents(self, documents: Sequence[DocumentInput]) -> None: ...

    def get_documents(self, document_ids: Sequence[str]) -> list[DocumentRecord]: ...

    def get_documents_where(self, filter: SearchFilter) -> list[DocumentRecord]: ...

    def load_embedding_model(self, model_path: str) -> None: ...

    def has_embedding_model(self) -> bool: ...

    def embedding_dim(self) -> int: ...

    def embed(self, text: str) -> list[float]: ...

    def add_text(self, documents: Sequence[TextDocumentInput]) -> None: ...

    def search_text(self, query_text: str, k: int, decay_lambda: float = 0.0) -> list[ChunkSearchResult]: ...

def fuse_results(dense: Sequence[ChunkSearchResult], sparse: Sequence[ChunkSearchResult], k: int, *, decay_lambda: float | None = None, now_unix_seconds: int | None = None) -> list[ChunkSearchResult]:
    """
    Fuse ranked dense and sparse hits (best first, as search_dense and search_sparse return them) exactly as search_hybrid fuses its own: the first k dense and min(k, 200) sparse hits by reciprocal rank fusion. With decay_lambda, as search_memory: each score weighted by the chunk's age at now_unix_seconds (default: now) and the hits re-sorted.
    """

def fuse_results_explained(dense: Sequence[ChunkSearchResult], sparse: Sequence[ChunkSearchResult], k: int, *, decay_lambda: float | None = None, now_unix_seconds: int | None = None) -> list[SearchExplanation]:
    """
    fuse_results with each hit's ranks and raw scores, as search_explained (or, with decay_lambda, search_memory_explained) gives them.
    """

def sqlite_version() -> str:
    """
    The version of the SQLite library the engine runs on: the one compiled into this extension, or the system's in a build configured with QUILLFEN_SQLITE=system.
    """
