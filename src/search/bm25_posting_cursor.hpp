#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "search/bm25_posting_list.hpp"
#include "search/bm25_varint.hpp"

namespace retrieval_engine::detail {

/// Walks one posting list forward, a decoded block at a time. `chunk()` is
/// kExhausted once the list is used up.
class Bm25PostingCursor {
public:
    static constexpr std::uint32_t kExhausted = UINT32_MAX;

    explicit Bm25PostingCursor(const Bm25PostingList& list) : list_(&list) { LoadBlock(0); }

    std::uint32_t chunk() const noexcept { return chunk_; }
    std::uint32_t frequency() const noexcept { return frequencies_[position_]; }

    void Next() {
        if (++position_ < count_) {
            chunk_ = chunks_[position_];
        } else {
            LoadBlock(block_ + 1);
        }
    }

    /// Moves to the first posting whose chunk id is at least `target`.
    void Seek(std::uint32_t target) {
        if (chunk_ >= target) {
            return;
        }
        const auto& blocks = list_->blocks();
        std::size_t block = block_;
        while (block < blocks.size() && blocks[block].last_chunk < target) {
            ++block;
        }
        if (block != block_) {
            LoadBlock(block);
        }
        while (chunk_ < target) {
            Next();
        }
    }

    /// Writes the current posting's `frequency()` positions, ascending, to `out`. The
    /// list must keep positions.
    void Positions(std::uint32_t* out) {
        if (starts_block_ != block_) {
            // Where each posting's positions begin in this block: one pass over its bytes.
            const std::uint8_t* in = list_->position_bytes() + list_->PositionsBegin(block_);
            const std::uint8_t* const base = list_->position_bytes();
            for (std::size_t i = 0; i < count_; ++i) {
                starts_[i] = static_cast<std::uint32_t>(in - base);
                SkipVarints(in, frequencies_[i]);
            }
            starts_block_ = block_;
        }
        const std::uint8_t* in = list_->position_bytes() + starts_[position_];
        std::uint32_t position = 0;
        for (std::uint32_t i = 0; i < frequencies_[position_]; ++i) {
            position += GetVarint(in);
            out[i] = position;
        }
    }

private:
    void LoadBlock(std::size_t block) {
        block_ = block;
        position_ = 0;
        if (block >= list_->blocks().size()) {
            count_ = 0;
            chunk_ = kExhausted;
            return;
        }
        count_ = list_->DecodeBlock(block, chunks_.data(), frequencies_.data());
        chunk_ = chunks_[0];
    }

    static constexpr std::size_t kNoBlock = SIZE_MAX;

    const Bm25PostingList* list_;
    std::size_t block_ = 0;
    std::size_t position_ = 0;
    std::size_t count_ = 0;
    std::uint32_t chunk_ = kExhausted;
    std::array<std::uint32_t, Bm25PostingList::kBlockSize> chunks_{};
    std::array<std::uint32_t, Bm25PostingList::kBlockSize> frequencies_{};
    /// For `Positions`: the block whose starts are in `starts_`.
    std::size_t starts_block_ = kNoBlock;
    std::array<std::uint32_t, Bm25PostingList::kBlockSize> starts_{};
};

}  // namespace retrieval_engine::detail
