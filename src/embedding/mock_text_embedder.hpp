#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "embedding/text_embedder.hpp"

namespace retrieval_engine::detail {

/// A deterministic feature-hashing embedder that needs no model weights.
///
/// Each maximal run of ASCII letters and digits, lower-cased, is a token; a token
/// hashes (the xor-multiply loop of 64-bit FNV-1a with FNV's prime, started from
/// 1469598103934665603) into bucket hash % dimension, which counts its
/// occurrences. The counts are normalised to unit length in double and rounded to
/// float; a text without tokens gives all zeros. Stored embeddings depend on the
/// exact start value, prime and bucket rule, so none of them may change.
class MockTextEmbedder final : public TextEmbedder {
public:
    static constexpr std::uint64_t kHashStart = 1469598103934665603ull;
    static constexpr std::uint64_t kHashPrime = 1099511628211ull;

    /// Throws std::invalid_argument for a dimension of 0.
    explicit MockTextEmbedder(std::size_t dimension);

    std::size_t dimension() const override { return dimension_; }
    std::vector<float> embed(const std::string& text) const override;

private:
    std::size_t dimension_;
};

}  // namespace retrieval_engine::detail
