#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace retrieval_engine::detail {

/// Distance between two stored vectors, given their bytes.
using VectorDistance = std::function<float(const char* a, const char* b)>;

/// Rewrites a serialized dense index (the graph library's stream, vectors included)
/// without its deleted entries, the nodes whose key is `free_key`.
///
/// Live nodes keep their order and are renumbered; the counts in both headers
/// become the live count. A neighbour list loses its links to deleted nodes and
/// refills the room they leave with the live neighbours of those deleted nodes on
/// the same level, nearest (by `distance`) first, so that the graph stays connected
/// around what was removed. When the entry point was deleted, the first live node of
/// the highest level present becomes the entry point. `bytes` must hold at least one
/// live node and be a stream this index wrote (32-bit row counts, 64-bit keys, 32-bit
/// slots); anything else throws std::runtime_error.
std::vector<char> CompactSerializedIndex(const std::vector<char>& bytes, std::uint64_t free_key,
                                         const VectorDistance& distance);

}  // namespace retrieval_engine::detail
