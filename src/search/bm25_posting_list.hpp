#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// The chunks that hold one term (or, built at query time, one phrase), in ascending
/// chunk id order, each with the term's frequency in that chunk and, when the list
/// keeps them, the token positions at which it occurs there.
///
/// Postings are packed in blocks of up to `kBlockSize` (chunk id deltas and
/// frequencies as variable-length integers); each block keeps its last chunk id, so a
/// cursor can skip whole blocks, and the largest frequency and smallest chunk length
/// in it, from which a score bound follows. Positions live in a second byte stream
/// (per posting, the first position and then the gaps, as variable-length integers)
/// that only phrase matching reads; each block records where its positions end.
///
/// Not safe for concurrent mutation; const readers may share it.
class Bm25PostingList {
public:
    static constexpr std::size_t kBlockSize = 128;

    struct Block {
        std::uint32_t last_chunk = 0;
        std::uint32_t end_byte = 0;
        std::uint32_t positions_end = 0;
        std::uint32_t max_frequency = 0;
        std::uint32_t min_length = 0;
        std::uint32_t count = 0;
    };

    /// A list that keeps positions, or (`keeps_positions` false) only frequencies.
    explicit Bm25PostingList(bool keeps_positions = true) noexcept : keeps_positions_(keeps_positions) {}

    /// Appends a posting; `chunk_id` must exceed every chunk id already held. A list
    /// that keeps positions reads `frequency` ascending positions from `positions`
    /// (ignored otherwise). Throws std::length_error when the list would outgrow the
    /// 32-bit offsets of its blocks.
    void Append(std::uint32_t chunk_id, std::uint32_t frequency, std::uint32_t chunk_length,
                const std::uint32_t* positions = nullptr);

    /// Sets every block's smallest chunk length (and the list's) from `lengths`,
    /// indexed by chunk id: for postings appended before their chunks' lengths were known.
    void SetLengthBounds(const std::vector<std::uint32_t>& lengths);

    /// Releases the spare capacity left by appending.
    void ShrinkToFit();

    /// Drops every posting of `chunk_id` or above: the list's last ones, since chunk ids
    /// ascend. Block bounds are kept: they still bound what remains. Lets a chunk id be
    /// appended again once the chunks at and above it are gone.
    void DropFrom(std::uint32_t chunk_id);

    bool keeps_positions() const noexcept { return keeps_positions_; }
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

    /// Where the positions of block `index` begin in the positions stream.
    std::uint32_t PositionsBegin(std::size_t index) const noexcept {
        return index == 0 ? 0 : blocks_[index - 1].positions_end;
    }
    /// The positions stream, for Bm25PostingCursor.
    const std::uint8_t* position_bytes() const noexcept { return positions_.data(); }

    /// Bytes held, for the memory figure; `PositionBytes` is the part positions take.
    std::size_t MemoryBytes() const noexcept;
    std::size_t PositionBytes() const noexcept { return positions_.capacity(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> positions_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
    std::uint32_t max_frequency_ = 0;
    std::uint32_t min_length_ = UINT32_MAX;
    bool keeps_positions_;
};

}  // namespace retrieval_engine::detail
