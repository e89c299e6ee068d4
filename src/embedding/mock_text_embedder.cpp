/*
 * Embeds a text in one pass over its bytes, hashing a token as it is read and counting it when it
 * ends, then scales the counts to unit length. Work is held in locals, so calls share only the
 * fixed dimension.
 */
#include "embedding/mock_text_embedder.hpp"

#include <cmath>
#include <stdexcept>

namespace retrieval_engine::detail {

MockTextEmbedder::MockTextEmbedder(std::size_t dimension) : dimension_(dimension) {
    // A zero dimension would make the modulo in embed undefined.
    if (dimension == 0) {
        throw std::invalid_argument("MockTextEmbedder: dimension must be greater than zero");
    }
}

std::vector<float> MockTextEmbedder::embed(const std::string& text) const {
    std::vector<double> counts(dimension_, 0.0);
    std::uint64_t hash = kHashStart;
    bool in_token = false;
    // Closes the current token, if there is one, and resets the hash. Without the flag,
    // consecutive separators would count empty tokens.
    const auto count_token = [&] {
        if (in_token) {
            counts[hash % dimension_] += 1.0;
        }
        hash = kHashStart;
        in_token = false;
    };
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        unsigned char folded;
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            folded = byte;
        } else if (byte >= 'A' && byte <= 'Z') {
            folded = static_cast<unsigned char>(byte + 32);
        } else {
            count_token();
            continue;
        }
        hash = (hash ^ folded) * kHashPrime;
        in_token = true;
    }
    // A token that runs to the end of the text has no separator to close it.
    count_token();

    double norm_squared = 0.0;
    for (const double count : counts) {
        norm_squared += count * count;
    }
    std::vector<float> embedding(dimension_, 0.0f);
    // Skipped for a text without tokens, which would divide by zero. Counts of 2 and 1 give about
    // 0.894 and 0.447.
    if (norm_squared > 0.0) {
        const double inverse = 1.0 / std::sqrt(norm_squared);
        for (std::size_t i = 0; i < dimension_; ++i) {
            embedding[i] = static_cast<float>(counts[i] * inverse);
        }
    }
    return embedding;
}

}  // namespace retrieval_engine::detail
