#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace retrieval_engine::detail {

/// Which key each graph slot holds, and the slot of each key.
///
/// Slots are handed out in order, 0, 1, 2, ... A slot handed out is live (it holds a
/// key) or deleted: its key was removed, and the graph keeps its node, which
/// searches pass through but never return, until a compaction renumbers the slots.
/// A deleted slot is never handed out again.
///
/// Not synchronised: the index calls it under its own lock where insertions run in
/// parallel.
class KeyMap {
public:
    /// The key a deleted slot holds: the graph library's free key as well.
    static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

    /// Live keys.
    std::size_t size() const noexcept { return slot_of_key_.size(); }
    /// Slots handed out, live or deleted.
    std::size_t slots() const noexcept { return key_of_slot_.size(); }
    std::size_t deleted() const noexcept { return slots() - size(); }

    bool Contains(std::uint64_t key) const { return slot_of_key_.count(key) != 0; }
    /// The slot of `key`; false when the key is not live.
    bool Find(std::uint64_t key, std::uint32_t& slot) const;
    /// The key of `slot` (below `slots()`), kNoKey when the slot is deleted.
    std::uint64_t KeyAt(std::size_t slot) const noexcept { return key_of_slot_[slot]; }
    /// The key of every slot, by slot.
    const std::vector<std::uint64_t>& KeysBySlot() const noexcept { return key_of_slot_; }
    /// Every live key, in slot order.
    std::vector<std::uint64_t> Keys() const;

    /// Room for `slots` slots without growing, so that `Assign` cannot fail.
    void Reserve(std::size_t slots);
    /// Hands out `slot` (one not handed out yet; slots handed out in parallel may
    /// arrive out of order) with `key`, which is not live, or kNoKey for a slot that
    /// is deleted from the start (a loaded sidecar's). Throws std::bad_alloc when the
    /// tables cannot grow.
    void Assign(std::uint32_t slot, std::uint64_t key);
    /// Deletes the live `key` and returns its slot.
    std::uint32_t Remove(std::uint64_t key);
    /// Drops every slot and key.
    void Clear() noexcept;

private:
    std::vector<std::uint64_t> key_of_slot_;
    std::unordered_map<std::uint64_t, std::uint32_t> slot_of_key_;
};

}  // namespace retrieval_engine::detail
