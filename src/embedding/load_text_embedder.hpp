#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "embedding/text_embedder.hpp"

namespace retrieval_engine::detail {

/// Builds the embedder described by the model file at `path`, whose vectors must
/// have `expected_dimension` values.
///
/// Checks, in this order: the file opens for reading; the path does not end in
/// ".onnx" (this build has no ONNX backend); the first line, trimmed, is
/// "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1"; the second, trimmed, starts with
/// "dim="; the rest is a positive base-10 integer; it equals `expected_dimension`.
/// The first five failures throw std::runtime_error, the last
/// std::invalid_argument. Nothing after the second line is read.
std::unique_ptr<TextEmbedder> LoadTextEmbedder(const std::string& path, std::size_t expected_dimension);

}  // namespace retrieval_engine::detail
