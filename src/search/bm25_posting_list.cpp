#include "search/bm25_posting_list.hpp"

#include <algorithm>

namespace retrieval_engine::detail {
namespace {

void PutVarint(std::vector<std::uint8_t>& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t GetVarint(const std::uint8_t*& in) {
    std::uint32_t value = 0;
    int shift = 0;
    while (*in & 0x80) {
        value |= static_cast<std::uint32_t>(*in++ & 0x7f) << shift;
        shift += 7;
    }
    value |= static_cast<std::uint32_t>(*in++) << shift;
    return value;
}

}  // namespace

void Bm25PostingList::Append(std::uint32_t chunk_id, std::uint32_t frequency, std::uint32_t chunk_length) {
    if (blocks_.empty() || blocks_.back().count == kBlockSize) {
        Block block;
        block.last_chunk = last_chunk();
        block.end_byte = static_cast<std::uint32_t>(bytes_.size());
        block.min_length = UINT32_MAX;
        blocks_.push_back(block);
    }
    Block& block = blocks_.back();
    PutVarint(bytes_, chunk_id - block.last_chunk);
    PutVarint(bytes_, frequency);
    block.last_chunk = chunk_id;
    block.end_byte = static_cast<std::uint32_t>(bytes_.size());
    block.max_frequency = std::max(block.max_frequency, frequency);
    block.min_length = std::min(block.min_length, chunk_length);
    ++block.count;
    ++size_;
    max_frequency_ = std::max(max_frequency_, frequency);
    min_length_ = std::min(min_length_, chunk_length);
}

void Bm25PostingList::ShrinkToFit() {
    bytes_.shrink_to_fit();
    blocks_.shrink_to_fit();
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

std::size_t Bm25PostingList::MemoryBytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() + blocks_.capacity() * sizeof(Block);
}

}  // namespace retrieval_engine::detail
