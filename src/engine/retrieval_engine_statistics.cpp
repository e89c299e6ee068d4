// The operations of RetrievalEngine that read or take a collection's BM25 statistics.

#include "engine/retrieval_engine_impl.hpp"
#include "search/query_statistics.hpp"

namespace retrieval_engine {

// Goes through Read like a search, so the statistics come from one consistent state even when
// another connection has just committed. They belong to this query text: the overloads below check
// them against the text they are given.
SparseStatistics RetrievalEngine::sparse_statistics(const std::string& query_text) const {
    return impl_->Read([&] { return impl_->store.sparse_statistics(query_text); });
}

// Ranks with statistics supplied by the caller, which may have been obtained earlier through
// sparse_statistics. A later write does not change them, as they are an argument and not engine
// state.
std::vector<ChunkSearchResult> RetrievalEngine::search_sparse(const std::string& query_text, std::size_t k,
                                                              const SearchFilter& filter,
                                                              const SparseStatistics& statistics) const {
    // Runs before Read, so the check needs no lock and is not repeated if the search is. Its
    // result is not used, so an exception is the only way it can stop the call. The name passed
    // tells it which method is asking.
    detail::RequireStatisticsOf(statistics, query_text, "RetrievalEngine::search_sparse");
    // The store gets a pointer to the caller's object. It stays valid for both possible runs,
    // because Read returns only when the search has finished.
    return impl_->Read([&] { return impl_->store.search_sparse(query_text, k, filter, &statistics); });
}

// The statistics are checked against the text alone; the query vector plays no part in that check.
std::vector<ChunkSearchResult> RetrievalEngine::search_hybrid(const std::string& query_text,
                                                              const std::vector<float>& query_vec, std::size_t k,
                                                              const SearchFilter& filter,
                                                              const SparseStatistics& statistics) const {
    detail::RequireStatisticsOf(statistics, query_text, "RetrievalEngine::search_hybrid");
    return impl_->Read([&] { return impl_->store.search_hybrid(query_text, query_vec, k, filter, &statistics); });
}

// To explain a search_hybrid call made with given statistics, pass the same object here; the
// overload without it gives the store no statistics to use.
std::vector<SearchExplanation> RetrievalEngine::search_explained(const std::string& query_text,
                                                                 const std::vector<float>& query_vec, std::size_t k,
                                                                 const SearchFilter& filter,
                                                                 const SparseStatistics& statistics) const {
    detail::RequireStatisticsOf(statistics, query_text, "RetrievalEngine::search_explained");
    return impl_->Read([&] { return impl_->store.search_explained(query_text, query_vec, k, filter, &statistics); });
}

std::vector<ChunkSearchResult> RetrievalEngine::search_memory(const std::string& query_text,
                                                              const std::vector<float>& query_vec, std::size_t k,
                                                              float decay_lambda, const SearchFilter& filter,
                                                              const SparseStatistics& statistics) const {
    // Each overload names itself in this check, so a copied method needs its own name here.
    detail::RequireStatisticsOf(statistics, query_text, "RetrievalEngine::search_memory");
    return impl_->Read(
        [&] { return impl_->store.search_memory(query_text, query_vec, k, decay_lambda, filter, &statistics); });
}

// Combines the longest argument list with the same two steps: check first, then read. Keep the
// order of the store's arguments in line with search_memory, with the statistics pointer last.
std::vector<SearchExplanation> RetrievalEngine::search_memory_explained(const std::string& query_text,
                                                                        const std::vector<float>& query_vec,
                                                                        std::size_t k, float decay_lambda,
                                                                        const SearchFilter& filter,
                                                                        const SparseStatistics& statistics) const {
    detail::RequireStatisticsOf(statistics, query_text, "RetrievalEngine::search_memory_explained");
    // A second run after a catch-up reads newer rows but still the same supplied statistics, since
    // these are captured by reference and not fetched again.
    return impl_->Read([&] {
        return impl_->store.search_memory_explained(query_text, query_vec, k, decay_lambda, filter, &statistics);
    });
}

}  // namespace retrieval_engine
