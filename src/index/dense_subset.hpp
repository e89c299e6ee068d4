#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/allowed_keys.hpp"
#include "index/byte_rows.hpp"

namespace retrieval_engine::detail {

class DenseIndex;

/// A set of keys of one DenseIndex, with where the index keeps each key's vector,
/// found once (`DenseIndex::Subset`) so that searches over the set compare the query
/// with each vector directly, with no lookup per key. The addresses hold until the
/// index changes; the index then notices and looks the keys up again.
class DenseSubset {
public:
    /// The keys the index held when the subset was taken, ascending.
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }
    std::size_t size() const noexcept { return keys_.size(); }
    /// The bytes the subset holds: keys, addresses, membership and its 8-bit copy.
    std::size_t MemoryBytes() const noexcept {
        return keys_.capacity() * sizeof(std::uint64_t) + vectors_.capacity() * sizeof(const float*) +
               membership_.MemoryBytes() + rows_.MemoryBytes();
    }

private:
    friend class DenseIndex;

    std::vector<std::uint64_t> keys_;
    /// The vector of keys_[i], in the index's own storage.
    std::vector<const float*> vectors_;
    AllowedKeys membership_;
    /// An 8-bit copy of vectors_, for subsets searched by scanning them (empty otherwise).
    ByteRows rows_;
    /// The index's change count when the subset was taken.
    std::uint64_t generation_ = 0;
};

}  // namespace retrieval_engine::detail
