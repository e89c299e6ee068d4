// The write side of ChunkStore beyond ingestion: delete, upsert, and reading whole
// documents back.

#include <exception>

#include "search/chunk_store.hpp"
#include "store/write_transaction.hpp"

namespace retrieval_engine::detail {

void ChunkStore::RefillIndexFromRepository() {
    index_.Clear();
    repository_.ForEachChunk(db_, [this](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        index_.Add(chunk_id, embedding);
    });
}

void ChunkStore::CompactIndex() {
    try {
        index_.Compact();
    } catch (const std::exception&) {
        // A failed compaction leaves the index unusable; the table is the truth.
        RefillIndexFromRepository();
    }
}

void ChunkStore::SyncIndexAfterCommit(const std::vector<std::uint64_t>& removed,
                                      const std::vector<ChunkRepository::StoredChunk>& stored) {
    try {
        if (ChangedElsewhere()) {
            // Another connection committed since the last check; the table, this
            // commit included, is the truth.
            CatchUp();
        } else {
            // Removals first: a new chunk may have been given a removed chunk's id.
            for (const std::uint64_t chunk_id : removed) {
                index_.Remove(chunk_id);
            }
            for (const auto& chunk : stored) {
                index_.Add(chunk.chunk_id, *chunk.embedding);
            }
            CompactIndex();
        }
    } catch (const std::exception&) {
        RefillIndexFromRepository();
    }
    PersistIndexSidecar();
}

std::size_t ChunkStore::delete_documents(const std::vector<std::string>& document_ids) {
    RequireWritable("ChunkStore::delete_documents");
    WriteTransaction transaction(db_, "ChunkStore::delete_documents");
    const auto deleted = repository_.DeleteDocuments(db_, document_ids);
    transaction.Commit();
    if (deleted.documents > 0 || !deleted.chunk_ids.empty()) {
        SyncIndexAfterCommit(deleted.chunk_ids, {});
    }
    return deleted.documents;
}

std::size_t ChunkStore::delete_where(const SearchFilter& filter) {
    RequireWritable("ChunkStore::delete_where");
    const FilterSql conditions(filter, "d.document_id");
    WriteTransaction transaction(db_, "ChunkStore::delete_where");
    const auto deleted = repository_.DeleteDocuments(db_, repository_.SelectDocumentIds(db_, conditions));
    transaction.Commit();
    if (deleted.documents > 0 || !deleted.chunk_ids.empty()) {
        SyncIndexAfterCommit(deleted.chunk_ids, {});
    }
    return deleted.documents;
}

void ChunkStore::upsert_documents(const std::vector<DocumentInput>& documents) {
    RequireWritable("ChunkStore::upsert_documents");
    ValidateEmbeddings(documents, "ChunkStore::upsert_documents");
    std::vector<std::string> ids;
    ids.reserve(documents.size());
    for (const DocumentInput& document : documents) {
        ids.push_back(document.document_id);
    }
    WriteTransaction transaction(db_, "ChunkStore::upsert_documents");
    const auto deleted = repository_.DeleteDocuments(db_, ids);
    const auto stored = repository_.InsertDocuments(db_, documents);
    transaction.Commit();
    SyncIndexAfterCommit(deleted.chunk_ids, stored);
}

std::vector<DocumentRecord> ChunkStore::get_documents(const std::vector<std::string>& document_ids) const {
    const auto lease = read_pool_.Acquire();
    return repository_.GetDocuments(lease.get(), document_ids);
}

}  // namespace retrieval_engine::detail
