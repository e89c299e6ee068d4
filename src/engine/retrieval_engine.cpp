/*
 * Puts locking and argument checks around a chunk store that does the actual work. Writes hold the
 * engine lock exclusively and release it before a checkpoint that may follow; the searches go
 * through Impl::Read, which can repeat them after catching up with another connection's commit.
 * Plain getters take the shared lock directly. The public object is only a pointer to its state,
 * which is what moving an engine transfers.
 */
#include "retrieval_engine/retrieval_engine.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "engine/retrieval_engine_impl.hpp"
#include "search/after_commit.hpp"

namespace retrieval_engine {
namespace {

/// ":memory:" and "" give every connection a private database of its own.
bool IsPrivateDatabase(const std::string& db_path) {
    return db_path.empty() || db_path == ":memory:";
}

/// The sidecar lies beside the database file; in-memory databases keep none.
std::string SidecarPathFor(const std::string& db_path) {
    if (IsPrivateDatabase(db_path)) {
        return std::string();
    }
    return db_path + ".usearch";
}

}  // namespace

// The store is built from the connection's handle and from `dim`, so both must stay declared
// before it in the struct: members are initialised in declaration order, whatever the order of
// this list. A read-only engine also omits the create flag, so SQLite will not make a missing
// file.
RetrievalEngine::Impl::Impl(const std::string& db_path, std::size_t dimensions, const EngineOptions& options)
    : connection(db_path, options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
      dim(dimensions),
      store(connection.handle(), db_path, dim, SidecarPathFor(db_path), options) {}

// The caller must have released its exclusive lock, because the shared lock below is on the same
// mutex and would otherwise never be granted. The first test runs without the lock and keeps the
// common case cheap.
void RetrievalEngine::Impl::CheckpointIfDue() {
    if (!store.CheckpointDue()) {
        return;
    }
    std::shared_lock lock(mutex);
    // Asks for the due test again under the lock, since another thread may have saved between the
    // first test and this point.
    detail::RunAfterCommit([&] { store.Checkpoint(/*only_if_due=*/true); });
}

RetrievalEngine::RetrievalEngine(const std::string& db_path, std::size_t dim)
    : RetrievalEngine(db_path, dim, EngineOptions{}) {}

// Checks the arguments before the state is built, so a rejected call neither opens nor creates a
// database file.
RetrievalEngine::RetrievalEngine(const std::string& db_path, std::size_t dim, const EngineOptions& options) {
    if (dim == 0) {
        throw std::invalid_argument("RetrievalEngine: dim must be greater than zero");
    }
    if (options.threads == 0) {
        throw std::invalid_argument("RetrievalEngine: options.threads must be at least 1");
    }
    for (const double setting : {options.checkpoint_share, options.checkpoint_seconds}) {
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // rejected too; the second half rejects infinity.
        if (!(setting >= 0.0) || setting > std::numeric_limits<double>::max()) {
            throw std::invalid_argument(
                "RetrievalEngine: options.checkpoint_share and options.checkpoint_seconds must be finite and at "
                "least 0");
        }
    }
    // A private database starts out empty for its connection, so a read-only engine on one could
    // never hold anything.
    if (options.read_only && IsPrivateDatabase(db_path)) {
        throw std::invalid_argument("RetrievalEngine: a read-only engine needs a database file, not '" + db_path +
                                    "'");
    }
    impl_ = std::make_unique<Impl>(db_path, dim, options);
}

RetrievalEngine::~RetrievalEngine() = default;
// The source is left without state, so afterwards it may only be destroyed or assigned to.
RetrievalEngine::RetrievalEngine(RetrievalEngine&& other) noexcept = default;

RetrievalEngine& RetrievalEngine::operator=(RetrievalEngine&& other) noexcept {
    // Without this test, assigning an engine to itself would move its state into `previous` and
    // destroy it.
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::exchange(impl_, std::move(other.impl_));
        // `previous` is destroyed here, after this engine has taken over the other's state.
    }
    return *this;
}

void RetrievalEngine::add_documents(const std::vector<DocumentInput>& documents) {
    add_documents(documents, 1);
}

// `threads` is passed to the store for this call alone, and the engine lock is held for the whole
// ingestion. If the checkpoint afterwards throws, the documents are already stored, so the
// exception does not mean that they must be added again.
void RetrievalEngine::add_documents(const std::vector<DocumentInput>& documents, std::size_t threads) {
    if (threads == 0) {
        throw std::invalid_argument("RetrievalEngine::add_documents: threads must be at least 1");
    }
    {
        std::unique_lock lock(impl_->mutex);
        impl_->store.add_documents(documents, threads);
    }
    impl_->CheckpointIfDue();
}

// Saves whether or not a checkpoint is due. The shared lock lets searches go on while writers
// wait.
void RetrievalEngine::checkpoint() {
    std::shared_lock lock(impl_->mutex);
    detail::RunAfterCommit([&] { impl_->store.Checkpoint(/*only_if_due=*/false); });
}

// This and the three getters below report the store as it stands, without the catch-up and retry
// that Read gives the searches.
std::size_t RetrievalEngine::unsaved_changes() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.unsaved_changes();
}

std::size_t RetrievalEngine::chunk_count() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.chunk_count();
}

bool RetrievalEngine::stemming() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.stemming();
}

bool RetrievalEngine::loaded_index_from_sidecar() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->store.loaded_index_from_sidecar();
}

// The lambda may run twice, so it only reads the arguments, which outlive the call because Read
// finishes before this returns.
std::vector<ChunkSearchResult> RetrievalEngine::search_dense(const std::vector<float>& query, std::size_t k) const {
    return impl_->Read([&] { return impl_->store.search_dense(query, k); });
}

std::vector<ChunkSearchResult> RetrievalEngine::search_sparse(const std::string& query_text, std::size_t k) const {
    return impl_->Read([&] { return impl_->store.search_sparse(query_text, k); });
}

// Text and vector go to the store in one call, so both are answered under the same hold of the
// lock.
std::vector<ChunkSearchResult> RetrievalEngine::search_hybrid(const std::string& query_text,
                                                              const std::vector<float>& query_vec,
                                                              std::size_t k) const {
    return impl_->Read([&] { return impl_->store.search_hybrid(query_text, query_vec, k); });
}

std::vector<SearchExplanation> RetrievalEngine::search_explained(const std::string& query_text,
                                                                 const std::vector<float>& query_vec,
                                                                 std::size_t k) const {
    return impl_->Read([&] { return impl_->store.search_explained(query_text, query_vec, k); });
}

std::vector<ChunkSearchResult> RetrievalEngine::search_memory(const std::string& query_text,
                                                              const std::vector<float>& query_vec, std::size_t k,
                                                              float decay_lambda) const {
    return impl_->Read([&] { return impl_->store.search_memory(query_text, query_vec, k, decay_lambda); });
}

// Takes the same arguments and the same path as search_memory, but returns explanations in place
// of plain results.
std::vector<SearchExplanation> RetrievalEngine::search_memory_explained(const std::string& query_text,
                                                                        const std::vector<float>& query_vec,
                                                                        std::size_t k, float decay_lambda) const {
    return impl_->Read(
        [&] { return impl_->store.search_memory_explained(query_text, query_vec, k, decay_lambda); });
}

}  // namespace retrieval_engine
