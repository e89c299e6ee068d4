#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "retrieval_engine/engine_options.hpp"
#include "retrieval_engine/index_not_saved_error.hpp"
#include "retrieval_engine/records.hpp"
#include "retrieval_engine/result_fusion.hpp"

namespace retrieval_engine {

/// An open retrieval database: pre-embedded chunks in one SQLite file (or in
/// memory), searchable by vector similarity, BM25 full-text relevance, or both
/// fused by reciprocal rank fusion.
///
/// One engine may be used from many threads at once. Ingestion and model loading
/// run alone; every other operation runs concurrently with the others. Failures
/// throw: std::invalid_argument for bad input (a wrong embedding or query length,
/// a model of another dimension), std::logic_error for an embedding operation
/// before a model is loaded, std::runtime_error for database, index and file
/// failures. A failed operation leaves the engine open and usable.
class RetrievalEngine {
public:
    /// Opens or creates the database at `db_path` (":memory:" or "" for a private
    /// in-memory database) for embeddings of `dim` floats. The dense index is read
    /// back from the sidecar "<db_path>.usearch" when it matches the database, and
    /// rebuilt from the stored embeddings otherwise.
    RetrievalEngine(const std::string& db_path, std::size_t dim);
    /// As above, opened as `options` say (read-only, for one). A read-only engine
    /// needs an existing database file: ":memory:" and "" throw std::invalid_argument.
    RetrievalEngine(const std::string& db_path, std::size_t dim, const EngineOptions& options);
    ~RetrievalEngine();

    RetrievalEngine(RetrievalEngine&& other) noexcept;
    RetrievalEngine& operator=(RetrievalEngine&& other) noexcept;
    RetrievalEngine(const RetrievalEngine&) = delete;
    RetrievalEngine& operator=(const RetrievalEngine&) = delete;

    /// Stores the documents and their chunks in one transaction, indexes the new
    /// embeddings and rewrites the sidecar (with EngineOptions::checkpoints: when a
    /// checkpoint is due). Every embedding must have `dim` finite values. Throws
    /// std::logic_error on a read-only engine. A failure after the commit (saving the
    /// sidecar, most often) throws IndexNotSavedError: the batch is stored, and the
    /// next open takes into the older sidecar what it lacks.
    void add_documents(const std::vector<DocumentInput>& documents);
    /// As above, with the new embeddings inserted into the dense index on `threads`
    /// threads: the calling one and `threads - 1` started for this call and joined
    /// before it returns. 1 is the call above. Throws std::invalid_argument when
    /// `threads` is 0.
    void add_documents(const std::vector<DocumentInput>& documents, std::size_t threads);

    /// Deletes the named documents with all their chunks in one transaction; their
    /// vectors leave the dense index after the commit and the sidecar is rewritten.
    /// Ids that are not stored are ignored. Returns how many documents went. Throws
    /// std::logic_error on a read-only engine.
    std::size_t delete_documents(const std::vector<std::string>& document_ids);
    /// Deletes, in one transaction, every document that `filter` selects (its id and
    /// metadata conditions hold and, when it bounds creation times, one of its
    /// chunks lies in the range). Returns how many documents went.
    std::size_t delete_where(const SearchFilter& filter);
    /// Replaces whole documents in one transaction: a stored document of the same id
    /// loses all its chunks and metadata for the new ones; a new id is inserted.
    /// Every embedding must have `dim` finite values. On failure nothing changes.
    void upsert_documents(const std::vector<DocumentInput>& documents);
    /// The stored documents among `document_ids` (in the order first asked for, each
    /// once), with their chunks in order; ids that are not stored are skipped.
    std::vector<DocumentRecord> get_documents(const std::vector<std::string>& document_ids) const;
    /// The stored documents `filter` selects (as `delete_where` would), in id order;
    /// the default filter selects every document.
    std::vector<DocumentRecord> get_documents_where(const SearchFilter& filter) const;

    /// Saves the dense index to its sidecar now when the sidecar lacks changes (or is
    /// missing): the checkpoint of EngineOptions::checkpoints, which an engine saving
    /// after every write needs only to retry a save that failed. Searches go on
    /// meanwhile; writes wait. Throws IndexNotSavedError when the save fails (nothing
    /// stored is lost). Does nothing for a read-only or in-memory engine.
    void checkpoint();
    /// Vectors added to or removed from the dense index since its sidecar was last
    /// saved, or that the sidecar lacked when it was adopted (also on a read-only
    /// engine, which never saves it); always 0 for an in-memory database.
    std::size_t unsaved_changes() const;

    /// Number of stored chunks.
    std::size_t chunk_count() const;
    /// Whether this engine's dense index was read from the sidecar rather than rebuilt.
    bool loaded_index_from_sidecar() const;
    /// Whether the database's full-text table stems words (FTS5's Porter stemmer), as
    /// its declaration says: set when the table was created (EngineOptions::stemming).
    bool stemming() const;

    /// Up to `k` chunks nearest to `query`; score = cosine distance, ascending.
    std::vector<ChunkSearchResult> search_dense(const std::vector<float>& query, std::size_t k) const;
    /// Up to `k` chunks matching any word of `query_text`; score = bm25, ascending.
    std::vector<ChunkSearchResult> search_sparse(const std::string& query_text, std::size_t k) const;
    /// Dense and sparse candidates fused by reciprocal rank fusion; score descending.
    std::vector<ChunkSearchResult> search_hybrid(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k) const;
    /// `search_hybrid` with each hit's ranks and raw scores.
    std::vector<SearchExplanation> search_explained(const std::string& query_text,
                                                    const std::vector<float>& query_vec, std::size_t k) const;
    /// `search_hybrid` with each fused score weighted by exp(-decay_lambda * age in
    /// days), floored at 0.01, and the hits re-sorted.
    std::vector<ChunkSearchResult> search_memory(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, float decay_lambda) const;
    /// `search_memory` with each hit's ranks, raw scores, age and recency factor.
    std::vector<SearchExplanation> search_memory_explained(const std::string& query_text,
                                                           const std::vector<float>& query_vec, std::size_t k,
                                                           float decay_lambda) const;

    /// The searches above restricted to the chunks `filter` allows: the k best
    /// allowed hits of each list, fused where the search fuses. Throws
    /// std::invalid_argument for a malformed filter.
    std::vector<ChunkSearchResult> search_dense(const std::vector<float>& query, std::size_t k,
                                                const SearchFilter& filter) const;
    std::vector<ChunkSearchResult> search_sparse(const std::string& query_text, std::size_t k,
                                                 const SearchFilter& filter) const;
    std::vector<ChunkSearchResult> search_hybrid(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, const SearchFilter& filter) const;
    std::vector<SearchExplanation> search_explained(const std::string& query_text,
                                                    const std::vector<float>& query_vec, std::size_t k,
                                                    const SearchFilter& filter) const;
    std::vector<ChunkSearchResult> search_memory(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, float decay_lambda, const SearchFilter& filter) const;
    std::vector<SearchExplanation> search_memory_explained(const std::string& query_text,
                                                           const std::vector<float>& query_vec, std::size_t k,
                                                           float decay_lambda, const SearchFilter& filter) const;

    /// What BM25 reads of this database's whole collection for `query_text`: the row
    /// count, the total token count and each query phrase's count of rows holding it,
    /// as FTS5 counts them, read from one snapshot (see SparseStatistics). They are
    /// the whole collection's whatever filter a search applies, as FTS5's bm25() reads
    /// them for filtered queries too.
    SparseStatistics sparse_statistics(const std::string& query_text) const;

    /// The searches above that read text, scored with `statistics` instead of this
    /// database's own: given the sum of the statistics of every database holding part
    /// of a collection (for this query), each scores its rows exactly as one database
    /// holding the whole collection would, bm25 values bit for bit and equal values in
    /// the same order (chunk id order, which is insertion order). The default filter
    /// allows every chunk. Throws std::invalid_argument when the statistics are not of
    /// this query (their phrases are not its distinct words, in order) or hold
    /// impossible counts. Statistics that do not cover this database's rows give
    /// scores without meaning.
    std::vector<ChunkSearchResult> search_sparse(const std::string& query_text, std::size_t k,
                                                 const SearchFilter& filter,
                                                 const SparseStatistics& statistics) const;
    std::vector<ChunkSearchResult> search_hybrid(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, const SearchFilter& filter,
                                                 const SparseStatistics& statistics) const;
    std::vector<SearchExplanation> search_explained(const std::string& query_text,
                                                    const std::vector<float>& query_vec, std::size_t k,
                                                    const SearchFilter& filter,
                                                    const SparseStatistics& statistics) const;
    std::vector<ChunkSearchResult> search_memory(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, float decay_lambda, const SearchFilter& filter,
                                                 const SparseStatistics& statistics) const;
    std::vector<SearchExplanation> search_memory_explained(const std::string& query_text,
                                                           const std::vector<float>& query_vec, std::size_t k,
                                                           float decay_lambda, const SearchFilter& filter,
                                                           const SparseStatistics& statistics) const;

    /// Attaches the embedder described by the model file at `model_path`, replacing
    /// any attached one. On failure the previous embedder stays attached.
    void load_embedding_model(const std::string& model_path);
    bool has_embedding_model() const;
    /// The attached embedder's dimension (always `dim`).
    std::size_t embedding_dim() const;
    /// The attached embedder's vector for `text`.
    std::vector<float> embed(const std::string& text) const;
    /// Embeds and stores each text as the single chunk of its document; failures as
    /// for add_documents.
    void add_text(const std::vector<TextDocumentInput>& documents);
    /// `search_memory` with `query_text` embedded by the attached embedder.
    std::vector<ChunkSearchResult> search_text(const std::string& query_text, std::size_t k,
                                               float decay_lambda) const;

private:
    void AddTextLocked(const std::vector<TextDocumentInput>& documents);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace retrieval_engine
