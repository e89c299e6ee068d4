// The operations of RetrievalEngine that use the attached text embedder.

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "embedding/load_text_embedder.hpp"
#include "embedding/token_separators.hpp"
#include "engine/retrieval_engine_impl.hpp"

namespace retrieval_engine {
namespace {

// Turns a missing embedder into std::logic_error. The reference it returns is valid only while the
// caller holds the lock, because load_embedding_model destroys the embedder it replaces.
const detail::TextEmbedder& RequireEmbedder(const std::unique_ptr<detail::TextEmbedder>& embedder) {
    if (!embedder) {
        throw std::logic_error(
            "RetrievalEngine: no embedding model attached -- call load_embedding_model() first");
    }
    return *embedder;
}

}  // namespace

// If loading throws, the swap is never reached and the embedder attached before stays in use.
void RetrievalEngine::load_embedding_model(const std::string& model_path) {
    // The file is read and checked without the lock; only the swap is exclusive.
    std::unique_ptr<detail::TextEmbedder> loaded = detail::LoadTextEmbedder(model_path, impl_->dim);
    std::unique_lock lock(impl_->mutex);
    impl_->embedder.swap(loaded);
    // The previous embedder, now in `loaded`, is destroyed while the lock is held.
    loaded.reset();
}

bool RetrievalEngine::has_embedding_model() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->embedder != nullptr;
}

std::size_t RetrievalEngine::embedding_dim() const {
    std::shared_lock lock(impl_->mutex);
    return RequireEmbedder(impl_->embedder).dimension();
}

// The shared lock spans the whole embedding, so the model cannot be swapped out halfway, while
// other readers may embed at the same time.
std::vector<float> RetrievalEngine::embed(const std::string& text) const {
    std::shared_lock lock(impl_->mutex);
    return RequireEmbedder(impl_->embedder).embed(text);
}

// The exclusive lock ends when AddTextLocked returns, so the checkpoint step starts without this
// call still holding it.
void RetrievalEngine::add_text(const std::vector<TextDocumentInput>& documents) {
    AddTextLocked(documents);
    impl_->CheckpointIfDue();
}

// Takes the exclusive lock itself; callers must not hold it. Every text is embedded before the
// store receives a document, so an exception from embedding adds nothing.
void RetrievalEngine::AddTextLocked(const std::vector<TextDocumentInput>& documents) {
    std::unique_lock lock(impl_->mutex);
    const detail::TextEmbedder& embedder = RequireEmbedder(impl_->embedder);
    impl_->store.RequireWritable("RetrievalEngine::add_text");
    std::vector<DocumentInput> prepared;
    prepared.reserve(documents.size());
    for (const TextDocumentInput& input : documents) {
        DocumentChunkInput chunk;
        chunk.text = input.text;
        chunk.embedding = embedder.embed(input.text);
        // Each document becomes a single chunk covering its full text: 12 counted tokens give
        // start 0 and end 12.
        chunk.start_token = 0;
        chunk.end_token = detail::CountTokens(input.text);
        chunk.created_at_unix_seconds = input.created_at_unix_seconds;

        DocumentInput document;
        document.document_id = input.document_id;
        document.metadata = input.metadata;
        document.chunks.push_back(std::move(chunk));
        prepared.push_back(std::move(document));
    }
    impl_->store.add_documents(prepared);
}

// Embedding and search share one Read callback, and the store gets both the raw text and its
// vector.
std::vector<ChunkSearchResult> RetrievalEngine::search_text(const std::string& query_text, std::size_t k,
                                                            float decay_lambda) const {
    return impl_->Read([&] {
        const std::vector<float> query_vec = RequireEmbedder(impl_->embedder).embed(query_text);
        return impl_->store.search_memory(query_text, query_vec, k, decay_lambda);
    });
}

}  // namespace retrieval_engine
