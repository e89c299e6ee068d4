#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "search/bm25_posting_list.hpp"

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

    const Bm25PostingList* list_;
    std::size_t block_ = 0;
    std::size_t position_ = 0;
    std::size_t count_ = 0;
    std::uint32_t chunk_ = kExhausted;
    std::array<std::uint32_t, Bm25PostingList::kBlockSize> chunks_{};
    std::array<std::uint32_t, Bm25PostingList::kBlockSize> frequencies_{};
};

}  // namespace retrieval_engine::detail
