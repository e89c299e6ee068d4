/*
 * Packs ascending chunk ids with their frequencies into one byte stream and token positions into a
 * second, with a block table recording where each block ends in both. A block's start is not
 * stored: it is the end of the block before, whose last chunk id is also the base for the first
 * delta. Decoding can therefore begin at any block, while truncation has to cut both streams and
 * the table at the same posting.
 */
#include "search/bm25_posting_list.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "search/bm25_varint.hpp"

namespace retrieval_engine::detail {
namespace {

// Block offsets are 32 bits wide, so a stream size that no longer fits throws instead of wrapping
// to a wrong offset.
std::uint32_t Offset(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("Bm25PostingList: a posting list outgrew 4 GiB");
    }
    return static_cast<std::uint32_t>(size);
}

}  // namespace

void Bm25PostingList::Append(std::uint32_t chunk_id, std::uint32_t frequency, std::uint32_t chunk_length,
                             const std::uint32_t* positions) {
    if (blocks_.empty() || blocks_.back().count == kBlockSize) {
        Block block;
        // Seeding with the previous block's last id makes the first delta relative to it, the same
        // base DecodeBlock starts from; a list's first block counts from 0.
        block.last_chunk = last_chunk();
        block.end_byte = Offset(bytes_.size());
        block.positions_end = Offset(positions_.size());
        // Starts at the maximum so that the std::min below takes the first posting's length; the
        // field's default of 0 would stick.
        block.min_length = UINT32_MAX;
        blocks_.push_back(block);
    }
    Block& block = blocks_.back();
    // In a list's first block, ids 5 and 300 are stored as deltas 5 and 295, the latter as bytes
    // 0xA7 0x02.
    PutVarint(bytes_, chunk_id - block.last_chunk);
    PutVarint(bytes_, frequency);
    if (keeps_positions_) {
        std::uint32_t previous = 0;
        for (std::uint32_t i = 0; i < frequency; ++i) {
            PutVarint(positions_, positions[i] - previous);
            previous = positions[i];
        }
    }
    block.last_chunk = chunk_id;
    block.end_byte = Offset(bytes_.size());
    block.positions_end = Offset(positions_.size());
    block.max_frequency = std::max(block.max_frequency, frequency);
    block.min_length = std::min(block.min_length, chunk_length);
    ++block.count;
    ++size_;
    max_frequency_ = std::max(max_frequency_, frequency);
    min_length_ = std::min(min_length_, chunk_length);
}

void Bm25PostingList::SetLengthBounds(const std::vector<std::uint32_t>& lengths) {
    std::uint32_t chunks[kBlockSize];
    std::uint32_t frequencies[kBlockSize];
    min_length_ = UINT32_MAX;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const std::size_t count = DecodeBlock(b, chunks, frequencies);
        std::uint32_t smallest = UINT32_MAX;
        for (std::size_t i = 0; i < count; ++i) {
            // The index is unchecked, so `lengths` must reach the highest chunk id held.
            smallest = std::min(smallest, lengths[chunks[i]]);
        }
        blocks_[b].min_length = smallest;
        min_length_ = std::min(min_length_, smallest);
    }
}

void Bm25PostingList::ShrinkToFit() {
    bytes_.shrink_to_fit();
    positions_.shrink_to_fit();
    blocks_.shrink_to_fit();
}

void Bm25PostingList::DropFrom(std::uint32_t chunk_id) {
    // Past this check the last block ends at or above `chunk_id`, so the search below always finds
    // a block.
    if (blocks_.empty() || last_chunk() < chunk_id) {
        return;
    }
    // The first block that holds a posting at or above `chunk_id`; those after it go whole.
    const auto first = std::lower_bound(blocks_.begin(), blocks_.end(), chunk_id,
                                        [](const Block& block, std::uint32_t id) { return block.last_chunk < id; });
    // With blocks ending at 40, 90 and 130, dropping from 70 gives index 1: block 2 goes whole and
    // block 1 is cut inside.
    const auto index = static_cast<std::size_t>(first - blocks_.begin());
    for (std::size_t b = index + 1; b < blocks_.size(); ++b) {
        size_ -= blocks_[b].count;
    }
    // The postings of block `index` below `chunk_id` are a prefix of its bytes, and their
    // positions a prefix of its positions.
    Block& block = blocks_[index];
    std::uint32_t chunk = index == 0 ? 0 : blocks_[index - 1].last_chunk;
    const std::uint8_t* in = bytes_.data() + (index == 0 ? 0 : blocks_[index - 1].end_byte);
    const std::uint8_t* positions = positions_.data() + PositionsBegin(index);
    std::uint32_t kept = 0;
    std::uint32_t kept_last = chunk;
    const std::uint8_t* kept_end = in;
    const std::uint8_t* kept_positions_end = positions;
    while (kept < block.count) {
        const std::uint32_t next = chunk + GetVarint(in);
        const std::uint32_t frequency = GetVarint(in);
        // By now `in` has passed the rejected posting, so the cut uses `kept_end`, which moves
        // only when a posting is kept.
        if (next >= chunk_id) {
            break;
        }
        chunk = next;
        if (keeps_positions_) {
            SkipVarints(positions, frequency);
        }
        ++kept;
        kept_last = next;
        kept_end = in;
        kept_positions_end = positions;
    }
    size_ -= block.count - kept;
    const auto end_byte = static_cast<std::size_t>(kept_end - bytes_.data());
    const auto positions_end = static_cast<std::size_t>(kept_positions_end - positions_.data());
    // An emptied block is removed, because the cursor takes the first decoded chunk of any block
    // it loads as a real posting.
    if (kept == 0) {
        blocks_.resize(index);
    } else {
        block.count = kept;
        block.last_chunk = kept_last;
        block.end_byte = Offset(end_byte);
        block.positions_end = Offset(positions_end);
        blocks_.resize(index + 1);
    }
    bytes_.resize(end_byte);
    positions_.resize(positions_end);
}

std::size_t Bm25PostingList::DecodeBlock(std::size_t index, std::uint32_t* chunks,
                                         std::uint32_t* frequencies) const {
    const Block& block = blocks_[index];
    std::uint32_t chunk = index == 0 ? 0 : blocks_[index - 1].last_chunk;
    const std::uint8_t* in = bytes_.data() + (index == 0 ? 0 : blocks_[index - 1].end_byte);
    for (std::uint32_t i = 0; i < block.count; ++i) {
        chunk += GetVarint(in);
        chunks[i] = chunk;
        frequencies[i] = GetVarint(in);
    }
    return block.count;
}

// Counts capacity rather than size, so spare room left by appending is included.
std::size_t Bm25PostingList::MemoryBytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() + positions_.capacity() + blocks_.capacity() * sizeof(Block);
}

}  // namespace retrieval_engine::detail
