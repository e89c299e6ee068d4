#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// The chunks that hold one term, in ascending chunk id order, each with the term's
/// frequency in that chunk. Postings are packed in blocks of up to `kBlockSize`
/// (chunk id deltas and frequencies as variable-length integers); each block keeps
/// its last chunk id, so a cursor can skip whole blocks, and the largest frequency
/// and smallest chunk length in it, from which a score bound follows.
class Bm25PostingList {
public:
    static constexpr std::size_t kBlockSize = 128;

    struct Block {
        std::uint32_t last_chunk = 0;
        std::uint32_t end_byte = 0;
        std::uint32_t max_frequency = 0;
        std::uint32_t min_length = 0;
        std::uint32_t count = 0;
    };

    /// Appends a posting; `chunk_id` must exceed every chunk id already held.
    void Append(std::uint32_t chunk_id, std::uint32_t frequency, std::uint32_t chunk_length);

    /// Releases the spare capacity left by appending.
    void ShrinkToFit();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint32_t last_chunk() const noexcept { return blocks_.empty() ? 0 : blocks_.back().last_chunk; }
    /// The largest frequency and the smallest chunk length over every posting ever
    /// appended: bounds for any chunk still in the list.
    std::uint32_t max_frequency() const noexcept { return max_frequency_; }
    std::uint32_t min_length() const noexcept { return min_length_; }

    const std::vector<Block>& blocks() const noexcept { return blocks_; }

    /// Decodes block `index` into `chunks` and `frequencies` (each with room for
    /// kBlockSize values); returns the number of postings.
    std::size_t DecodeBlock(std::size_t index, std::uint32_t* chunks, std::uint32_t* frequencies) const;

    /// Bytes held, for the memory figure.
    std::size_t MemoryBytes() const noexcept;

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
    std::uint32_t max_frequency_ = 0;
    std::uint32_t min_length_ = UINT32_MAX;
};

}  // namespace retrieval_engine::detail
