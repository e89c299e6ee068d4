#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace retrieval_engine::detail {

/// Turns a text into a vector of fixed length. Implementations are stateless after
/// construction, so one instance serves any number of threads at once.
class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;

    /// The length of every vector `embed` returns.
    virtual std::size_t dimension() const = 0;
    virtual std::vector<float> embed(const std::string& text) const = 0;

protected:
    TextEmbedder() = default;
    TextEmbedder(const TextEmbedder&) = default;
    TextEmbedder& operator=(const TextEmbedder&) = default;
};

}  // namespace retrieval_engine::detail
