#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/allowed_keys.hpp"
#include "index/byte_rows.hpp"
#include "index/cosine_kernel.hpp"
#include "index/vector_rows.hpp"

namespace retrieval_engine::detail {

class DenseIndex;

/// A set of keys of one DenseIndex and the slots that hold their vectors, found once
/// (`DenseIndex::Subset`) so that searches over the set read the vectors directly,
/// with no lookup per key. The slots hold until the index changes; the index then
/// notices and looks the keys up again.
class DenseSubset {
public:
    /// (key, cosine distance), nearest first.
    using Hit = std::pair<std::uint64_t, float>;

    /// The keys the index held when the subset was taken, ascending.
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }
    std::size_t size() const noexcept { return keys_.size(); }
    /// The bytes the subset holds: keys, slots, membership and its 8-bit copy.
    std::size_t MemoryBytes() const noexcept {
        return keys_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(std::uint32_t) +
               membership_.MemoryBytes() + scan_rows_.MemoryBytes();
    }

    /// The `k` keys of the subset nearest `query` by `kernel` over `rows`, comparing
    /// the query with every vector at full precision.
    std::vector<Hit> Exact(const float* query, std::size_t k, const VectorRows& rows,
                           const CosineKernel& kernel) const;
    /// The same by a scan of the subset's 8-bit copy (ByteRows): the
    /// `kScanRecheckFactor * k + kScanRecheckExtra` nearest by the copy are measured
    /// again at full precision, which gives the hits and their distances. Without a
    /// copy, or for a zero query, it is `Exact`.
    std::vector<Hit> Scan(const float* query, std::size_t k, const VectorRows& rows,
                          const CosineKernel& kernel) const;
    static constexpr std::size_t kScanRecheckFactor = 4;
    static constexpr std::size_t kScanRecheckExtra = 32;

private:
    friend class DenseIndex;

    std::vector<std::uint64_t> keys_;
    /// The slot of keys_[i].
    std::vector<std::uint32_t> slots_;
    AllowedKeys membership_;
    /// An 8-bit copy of the subset's vectors, for subsets searched by scanning them
    /// (empty otherwise).
    ByteRows scan_rows_;
    /// The index's change count when the subset was taken.
    std::uint64_t generation_ = 0;
};

}  // namespace retrieval_engine::detail
