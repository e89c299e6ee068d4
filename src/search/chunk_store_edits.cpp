// The write side of ChunkStore beyond ingestion: delete, upsert, and reading whole
// documents back.

#include <exception>

#include "search/after_commit.hpp"
#include "search/chunk_store.hpp"
#include "store/write_transaction.hpp"

namespace retrieval_engine::detail {

void ChunkStore::RefillIndexFromRepository(std::size_t threads) {
    index_.Clear();
    if (threads <= 1) {
        repository_.ForEachChunk(db_, [this](std::uint64_t chunk_id, const std::vector<float>& embedding) {
            index_.Add(chunk_id, embedding);
        });
        return;
    }
    // Rows are read in bounded batches, each inserted by all threads at once. The
    // walk that finds nodes parallel insertion left unreachable covers the whole
    // graph, so it runs once, after the last batch, rather than after each.
    constexpr std::size_t kBatchRows = 4096;
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<float>> embeddings;
    const auto flush = [&] {
        std::vector<DenseIndex::Entry> entries(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            entries[i] = DenseIndex::Entry{ids[i], &embeddings[i]};
        }
        index_.AddBatch(entries, threads, /*relink=*/false);
        ids.clear();
        embeddings.clear();
    };
    repository_.ForEachChunk(db_, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        ids.push_back(chunk_id);
        embeddings.push_back(embedding);
        if (ids.size() == kBatchRows) {
            flush();
        }
    });
    flush();
    index_.RelinkUnreachable();
}

void ChunkStore::ForgetCachedReads(const std::vector<std::uint64_t>* changed) {
    allowed_chunks_.Clear();
    if (changed == nullptr) {
        hit_rows_.Clear();
    } else {
        hit_rows_.Forget(*changed);
    }
}

void ChunkStore::ForgetCachedReads(std::vector<std::uint64_t> removed,
                                   const std::vector<ChunkRepository::StoredChunk>& stored) {
    removed.reserve(removed.size() + stored.size());
    for (const auto& chunk : stored) {
        removed.push_back(chunk.chunk_id);
    }
    ForgetCachedReads(&removed);
}

void ChunkStore::CompactIndex() {
    // Deleted slots still route searches and are saved as they are; they are dropped
    // once they outnumber a quarter of the live vectors, so that each compaction,
    // which rewrites the whole graph, pays for many removals.
    if (index_.DeletedSlots() * kDeletedSlotsShareInverse <= index_.Size()) {
        return;
    }
    try {
        index_.Compact();
    } catch (const std::exception&) {
        // A failed compaction leaves the index unusable; the table is the truth.
        RefillIndexFromRepository();
    }
}

void ChunkStore::SyncIndexAfterCommit(const ChunkRepository::DeletedRows& deleted,
                                      const std::vector<ChunkRepository::StoredChunk>& stored,
                                      const std::vector<DocumentInput>& documents) {
    ForgetCachedReads(deleted.chunk_ids, stored);
    RunAfterCommit([&] {
        if (ChangedElsewhere()) {
            // Another connection committed since the last check; the table, this
            // commit included, is the truth.
            CatchUp();
            AfterIndexChanged(deleted.chunk_ids.size() + stored.size());
            return;
        }
        try {
            // Removals first: a new chunk may have been given a removed chunk's id.
            for (const std::uint64_t chunk_id : deleted.chunk_ids) {
                index_.Remove(chunk_id);
            }
            for (const auto& chunk : stored) {
                index_.Add(chunk.chunk_id, *chunk.embedding);
            }
            CompactIndex();
        } catch (const std::exception&) {
            RefillIndexFromRepository();
        }
        for (std::size_t i = 0; i < deleted.chunk_ids.size(); ++i) {
            sparse_accelerator_.Remove(deleted.chunk_ids[i], deleted.texts[i]);
        }
        // New chunks may take the ids of removed ones (SQLite gives the largest rowid
        // plus one): the BM25 index takes them back once those are removed.
        std::size_t next = 0;
        for (const DocumentInput& document : documents) {
            for (const DocumentChunkInput& chunk : document.chunks) {
                sparse_accelerator_.Add(stored[next++].chunk_id, chunk.text);
            }
        }
        AdvanceAfterCommit();
        AfterIndexChanged(deleted.chunk_ids.size() + stored.size());
    });
}

std::size_t ChunkStore::delete_documents(const std::vector<std::string>& document_ids) {
    RequireWritable("ChunkStore::delete_documents");
    WriteTransaction transaction(db_, "ChunkStore::delete_documents");
    repository_.EnsureDocumentIndex(db_);
    const auto deleted = repository_.DeleteDocuments(db_, document_ids);
    BeforeCommit();
    transaction.Commit();
    if (deleted.documents > 0 || !deleted.chunk_ids.empty()) {
        SyncIndexAfterCommit(deleted, {}, {});
    }
    return deleted.documents;
}

std::size_t ChunkStore::delete_where(const SearchFilter& filter) {
    RequireWritable("ChunkStore::delete_where");
    const FilterSql conditions(filter, "d.document_id");
    WriteTransaction transaction(db_, "ChunkStore::delete_where");
    repository_.EnsureDocumentIndex(db_);
    const auto deleted = repository_.DeleteDocuments(db_, repository_.SelectDocumentIds(db_, conditions));
    BeforeCommit();
    transaction.Commit();
    if (deleted.documents > 0 || !deleted.chunk_ids.empty()) {
        SyncIndexAfterCommit(deleted, {}, {});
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
    repository_.EnsureDocumentIndex(db_);
    const auto deleted = repository_.DeleteDocuments(db_, ids);
    const auto stored = repository_.InsertDocuments(db_, documents);
    BeforeCommit();
    transaction.Commit();
    SyncIndexAfterCommit(deleted, stored, documents);
}

void ChunkStore::PrepareFilteredReads() const {
    if (read_only_ || !shared_file_) {
        return;
    }
    std::lock_guard<std::mutex> lock(document_index_mutex_);
    if (document_index_tried_) {
        return;
    }
    document_index_tried_ = true;
    try {
        // On the write connection, which searches otherwise use only to read the data
        // version; the read connections see the new index at their next statement.
        repository_.EnsureDocumentIndex(db_);
    } catch (const std::exception&) {
        // Filters then read the chunks table, as on a read-only database.
    }
}

std::vector<DocumentRecord> ChunkStore::get_documents(const std::vector<std::string>& document_ids) const {
    return ReadSnapshot([&](sqlite3* db) { return repository_.GetDocuments(db, document_ids); });
}

}  // namespace retrieval_engine::detail

namespace retrieval_engine::detail {

std::vector<DocumentRecord> ChunkStore::get_documents_where(const SearchFilter& filter) const {
    const FilterSql conditions(filter, "d.document_id");
    return ReadSnapshot(
        [&](sqlite3* db) { return repository_.GetDocuments(db, repository_.SelectDocumentIds(db, conditions)); });
}

}  // namespace retrieval_engine::detail
