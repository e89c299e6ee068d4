#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace retrieval_engine::detail {

/// The terms of a BM25 index, numbered 0, 1, 2... in the order they were first seen.
///
/// Every term's bytes sit one after another in one buffer, and an open-addressing
/// table (linear probing, at most half full) maps them to their ids, so neither a
/// lookup nor an insertion of a term already held allocates. Not safe for
/// concurrent mutation; const lookups may run on any number of threads at once.
class Bm25TermDictionary {
public:
    /// The id of `term`, added when new.
    std::uint32_t Intern(std::string_view term);
    /// The id of `term`, if held.
    std::optional<std::uint32_t> Find(std::string_view term) const;
    /// The bytes of term `id`.
    std::string_view Term(std::uint32_t id) const;

    std::size_t size() const noexcept { return starts_.size() - 1; }
    void ShrinkToFit();
    std::size_t MemoryBytes() const noexcept;

private:
    /// A slot holds 0 when empty, else the top 32 bits of the term's hash and its id + 1.
    static std::uint64_t Hash(std::string_view term) noexcept;
    std::size_t SlotOf(std::string_view term, std::uint64_t hash) const noexcept;
    void Grow();

    std::string bytes_;
    /// Term id i occupies bytes_[starts_[i], starts_[i + 1]).
    std::vector<std::uint64_t> starts_{0};
    std::vector<std::uint64_t> slots_;
};

}  // namespace retrieval_engine::detail
