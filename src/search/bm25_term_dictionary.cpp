/*
 * Gives each distinct term a dense id by appending its bytes to one buffer and recording the id in
 * a hash table. A slot stores only the hash's upper half beside the id, so a lookup compares those
 * bits first and reads the term's bytes only when they match. Insertion makes room before probing,
 * which keeps empty slots available to end every probe.
 */
#include "search/bm25_term_dictionary.hpp"

#include <cstring>
#include <stdexcept>

namespace retrieval_engine::detail {
namespace {

constexpr std::uint64_t kIdMask = 0xffffffffULL;

}  // namespace

std::uint64_t Bm25TermDictionary::Hash(std::string_view term) noexcept {
    // Eight bytes at a time, each word multiplied in; terms are short, so this is a
    // word or two, inlined, where the library's string hash is a call per term.
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    // The length is part of the seed because the last partial word is padded with zeros, which
    // would otherwise hide trailing zero bytes.
    std::uint64_t h = kMultiplier ^ term.size();
    const char* p = term.data();
    std::size_t left = term.size();
    for (; left >= 8; left -= 8, p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    if (left > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, left);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    h *= 0xff51afd7ed558ccdULL;
    // Folds the upper half into the lower, since the starting slot is taken from the low bits
    // alone.
    h ^= h >> 32;
    return h;
}

std::size_t Bm25TermDictionary::SlotOf(std::string_view term, std::uint64_t hash) const noexcept {
    // The mask works as a modulo because the slot count is a power of two: 1024, then doubled. The
    // table must not be empty here.
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash & ~kIdMask;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = slots_[slot];
        if (entry == 0) {
            return slot;
        }
        if ((entry & ~kIdMask) == tag && Term(static_cast<std::uint32_t>((entry & kIdMask) - 1)) == term) {
            return slot;
        }
    }
}

std::uint32_t Bm25TermDictionary::Intern(std::string_view term) {
    // Growing comes first because it moves slots. With 1024 slots, the table doubles when 512
    // terms are held, as 513 * 2 exceeds 1024.
    if ((size() + 1) * 2 > slots_.size()) {
        Grow();
    }
    const std::uint64_t hash = Hash(term);
    const std::size_t slot = SlotOf(term, hash);
    if (slots_[slot] != 0) {
        return static_cast<std::uint32_t>((slots_[slot] & kIdMask) - 1);
    }
    if (size() >= kIdMask - 1) {
        throw std::length_error("Bm25TermDictionary: more than 2^32 - 2 terms");
    }
    const auto id = static_cast<std::uint32_t>(size());
    bytes_.append(term.data(), term.size());
    starts_.push_back(bytes_.size());
    // Storing id + 1 keeps the entry for id 0 distinct from an empty slot.
    slots_[slot] = (hash & ~kIdMask) | (static_cast<std::uint64_t>(id) + 1);
    return id;
}

std::optional<std::uint32_t> Bm25TermDictionary::Find(std::string_view term) const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t entry = slots_[SlotOf(term, Hash(term))];
    if (entry == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>((entry & kIdMask) - 1);
}

// The view points into the shared buffer, so a later Intern that adds a term may invalidate it.
std::string_view Bm25TermDictionary::Term(std::uint32_t id) const {
    return std::string_view(bytes_).substr(starts_[id], starts_[id + 1] - starts_[id]);
}

void Bm25TermDictionary::Grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t entry : old) {
        if (entry == 0) {
            continue;
        }
        // The hash is recomputed because an entry lacks the low bits that choose its slot; held
        // terms are distinct, so the first empty slot will do.
        const std::uint64_t hash = Hash(Term(static_cast<std::uint32_t>((entry & kIdMask) - 1)));
        std::size_t slot = static_cast<std::size_t>(hash) & mask;
        while (slots_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] = entry;
    }
}

void Bm25TermDictionary::ShrinkToFit() {
    bytes_.shrink_to_fit();
    starts_.shrink_to_fit();
}

std::size_t Bm25TermDictionary::MemoryBytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() + starts_.capacity() * sizeof(std::uint64_t) +
           slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace retrieval_engine::detail
