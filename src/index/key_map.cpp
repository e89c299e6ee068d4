/*
 * Keeps two tables in step, keys by slot and slots by key, for lookups in either direction. Assign
 * fills both, while Remove erases the key but leaves its slot in place holding kNoKey, so slot
 * numbers stay put and the two sizes differ by the deleted slots.
 */
#include "index/key_map.hpp"

namespace retrieval_engine::detail {

bool KeyMap::Find(std::uint64_t key, std::uint32_t& slot) const {
    const auto found = slot_of_key_.find(key);
    if (found == slot_of_key_.end()) {
        return false;
    }
    slot = found->second;
    return true;
}

std::vector<std::uint64_t> KeyMap::Keys() const {
    std::vector<std::uint64_t> keys;
    keys.reserve(size());
    for (const std::uint64_t key : key_of_slot_) {
        if (key != kNoKey) {
            keys.push_back(key);
        }
    }
    return keys;
}

void KeyMap::Reserve(std::size_t slots) {
    key_of_slot_.reserve(slots);
    slot_of_key_.reserve(slots);
}

void KeyMap::Assign(std::uint32_t slot, std::uint64_t key) {
    if (slot >= key_of_slot_.size()) {
        // With three slots present, assigning slot 5 makes six; 3 and 4 read as deleted until
        // their own Assign arrives.
        key_of_slot_.resize(static_cast<std::size_t>(slot) + 1, kNoKey);
    }
    if (key != kNoKey) {
        slot_of_key_.emplace(key, slot);
    }
    key_of_slot_[slot] = key;
}

std::uint32_t KeyMap::Remove(std::uint64_t key) {
    const auto found = slot_of_key_.find(key);
    const std::uint32_t slot = found->second;
    slot_of_key_.erase(found);
    key_of_slot_[slot] = kNoKey;
    return slot;
}

void KeyMap::Clear() noexcept {
    key_of_slot_.clear();
    key_of_slot_.shrink_to_fit();
    slot_of_key_ = {};
}

}  // namespace retrieval_engine::detail
