// The operations of RetrievalEngine that edit or read whole documents, and the
// filtered searches.

#include <mutex>
#include <shared_mutex>

#include "engine/retrieval_engine_impl.hpp"

namespace retrieval_engine {

// The count is declared outside the inner block so that it survives the block's end, which is what
// releases the exclusive lock. CheckpointIfDue locks the same mutex and would block forever if
// called inside the block.
std::size_t RetrievalEngine::delete_documents(const std::vector<std::string>& document_ids) {
    std::size_t deleted = 0;
    {
        std::unique_lock lock(impl_->mutex);
        deleted = impl_->store.delete_documents(document_ids);
    }
    // If this throws, the caller gets the exception and not the count, although the deletion is
    // already stored.
    impl_->CheckpointIfDue();
    return deleted;
}

// The filter is handed to the store under one exclusive hold, so no other write through this
// engine can come between choosing the documents and removing them.
std::size_t RetrievalEngine::delete_where(const SearchFilter& filter) {
    std::size_t deleted = 0;
    {
        std::unique_lock lock(impl_->mutex);
        deleted = impl_->store.delete_where(filter);
    }
    impl_->CheckpointIfDue();
    return deleted;
}

// A single store call under one exclusive hold covers the whole batch, so searches through this
// engine see it either before or after the call, not halfway. Unlike add_documents, it takes no
// thread count.
void RetrievalEngine::upsert_documents(const std::vector<DocumentInput>& documents) {
    {
        std::unique_lock lock(impl_->mutex);
        impl_->store.upsert_documents(documents);
    }
    impl_->CheckpointIfDue();
}

// Takes the shared lock directly and not through Read, so it runs alongside searches but has no
// retry: an IndexBehindTables from the store would reach the caller.
std::vector<DocumentRecord> RetrievalEngine::get_documents(const std::vector<std::string>& document_ids) const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.get_documents(document_ids);
}

// Locks in the same way as get_documents; only the choice of documents differs, by filter and not
// by a list of ids.
std::vector<DocumentRecord> RetrievalEngine::get_documents_where(const SearchFilter& filter) const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.get_documents_where(filter);
}

// The filter goes into the store's search together with k; nothing is dropped here afterwards, so
// this layer never shortens a result.
std::vector<ChunkSearchResult> RetrievalEngine::search_dense(const std::vector<float>& query, std::size_t k,
                                                             const SearchFilter& filter) const {
    return impl_->Read([&] { return impl_->store.search_dense(query, k, filter); });
}

// Passes no statistics, which sets it apart from the overload that takes a SparseStatistics.
std::vector<ChunkSearchResult> RetrievalEngine::search_sparse(const std::string& query_text, std::size_t k,
                                                              const SearchFilter& filter) const {
    return impl_->Read([&] { return impl_->store.search_sparse(query_text, k, filter); });
}

// If Read has to run the search again, the text, vector and filter are all applied afresh, and no
// part of the first attempt is kept.
std::vector<ChunkSearchResult> RetrievalEngine::search_hybrid(const std::string& query_text,
                                                              const std::vector<float>& query_vec, std::size_t k,
                                                              const SearchFilter& filter) const {
    return impl_->Read([&] { return impl_->store.search_hybrid(query_text, query_vec, k, filter); });
}

std::vector<SearchExplanation> RetrievalEngine::search_explained(const std::string& query_text,
                                                                 const std::vector<float>& query_vec, std::size_t k,
                                                                 const SearchFilter& filter) const {
    return impl_->Read([&] { return impl_->store.search_explained(query_text, query_vec, k, filter); });
}

// `decay_lambda` is forwarded unchecked by this layer, so any limits on its range are up to the
// store.
std::vector<ChunkSearchResult> RetrievalEngine::search_memory(const std::string& query_text,
                                                              const std::vector<float>& query_vec, std::size_t k,
                                                              float decay_lambda, const SearchFilter& filter) const {
    return impl_->Read([&] { return impl_->store.search_memory(query_text, query_vec, k, decay_lambda, filter); });
}

// Must forward the same arguments in the same order as search_memory above, or the explanations
// would describe a different search.
std::vector<SearchExplanation> RetrievalEngine::search_memory_explained(const std::string& query_text,
                                                                        const std::vector<float>& query_vec,
                                                                        std::size_t k, float decay_lambda,
                                                                        const SearchFilter& filter) const {
    return impl_->Read(
        [&] { return impl_->store.search_memory_explained(query_text, query_vec, k, decay_lambda, filter); });
}

}  // namespace retrieval_engine
