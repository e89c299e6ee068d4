// The parts of DenseIndex that deal with subsets of its keys: filtered search and
// compaction after removals.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "index/compact_serialized_index.hpp"
#include "index/dense_index.hpp"
#include "index/finite_vector.hpp"
#include "index/usearch_error.hpp"

namespace retrieval_engine::detail {
namespace {

using unum::usearch::byte_t;

/// Membership of chunk ids in a sorted list, as a bitmap over the list's range:
/// chunk ids are row ids, dense enough that the bitmap stays small.
class AllowedKeys {
public:
    explicit AllowedKeys(const std::vector<std::uint64_t>& sorted)
        : low_(sorted.empty() ? 1 : sorted.front()),
          high_(sorted.empty() ? 0 : sorted.back()),
          bits_(sorted.empty() ? 0 : (high_ - low_) / 64 + 1, 0) {
        for (const std::uint64_t key : sorted) {
            bits_[(key - low_) / 64] |= std::uint64_t{1} << ((key - low_) % 64);
        }
    }
    bool operator()(std::uint64_t key) const noexcept {
        return key >= low_ && key <= high_ && ((bits_[(key - low_) / 64] >> ((key - low_) % 64)) & 1u) != 0;
    }

private:
    std::uint64_t low_;
    std::uint64_t high_;
    std::vector<std::uint64_t> bits_;
};

}  // namespace

void DenseIndex::CheckQuery(const std::vector<float>& query, const char* context) const {
    if (query.size() != dimensions_) {
        throw std::invalid_argument(std::string(context) + ": query size does not match index dimensionality");
    }
    if (!AllFinite(query)) {
        throw std::invalid_argument(std::string(context) + ": query holds a non-finite value (NaN or infinity)");
    }
}

std::vector<DenseIndex::Hit> DenseIndex::FilteredSearch(const std::vector<float>& query, std::size_t k,
                                                        const std::vector<std::uint64_t>& allowed) const {
    // Measured at 100,000 x 384 (bench/cpp/filtered_search_bench): comparing every
    // allowed vector costs about 0.6 us a key, while the graph search, which must
    // visit about k / share nodes to collect k allowed ones, costs 160 ms at 2% and
    // 1.7 ms at 16%; the two cross between 8% and 16% of the keys allowed.
    const bool few =
        allowed.size() <= kExactSearchMaxKeys || allowed.size() * kExactSearchMaxShareInverse <= index_.size();
    return few ? ExactSearch(query, k, allowed) : PredicateSearch(query, k, allowed);
}

std::vector<DenseIndex::Hit> DenseIndex::ExactSearch(const std::vector<float>& query, std::size_t k,
                                                     const std::vector<std::uint64_t>& allowed) const {
    CheckQuery(query, "DenseIndex::Search");
    std::vector<Hit> hits;
    if (k == 0) {
        return hits;
    }
    std::vector<float> stored(dimensions_);
    const auto* query_bytes = reinterpret_cast<const byte_t*>(query.data());
    const auto* stored_bytes = reinterpret_cast<const byte_t*>(stored.data());
    hits.reserve(allowed.size());
    for (const std::uint64_t key : allowed) {
        if (index_.get(key, stored.data()) == 0) {
            continue;
        }
        // The index's own metric, so that distances equal those of the graph search.
        hits.emplace_back(key, static_cast<float>(index_.metric()(stored_bytes, query_bytes)));
    }
    const auto nearer = [](const Hit& a, const Hit& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    };
    if (hits.size() > k) {
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), nearer);
        hits.resize(k);
    } else {
        std::sort(hits.begin(), hits.end(), nearer);
    }
    return hits;
}

std::vector<DenseIndex::Hit> DenseIndex::PredicateSearch(const std::vector<float>& query, std::size_t k,
                                                         const std::vector<std::uint64_t>& allowed) const {
    CheckQuery(query, "DenseIndex::Search");
    std::vector<Hit> hits;
    const std::size_t reachable = std::min(k, std::min(allowed.size(), index_.size()));
    if (reachable == 0) {
        return hits;
    }
    // The graph search keeps `wanted` allowed candidates; widening it by the share of
    // keys the filter excludes lets as many candidates be examined as an unfiltered
    // search would, and more.
    const double share = static_cast<double>(allowed.size()) / static_cast<double>(std::max<std::size_t>(index_.size(), 1));
    const std::size_t widened = static_cast<std::size_t>(std::ceil(static_cast<double>(reachable) / std::min(1.0, share)));
    const std::size_t wanted = std::min(index_.size(), std::max(reachable, widened));
    const AllowedKeys keys(allowed);
    const auto slot = search_slots_.AcquireLease();
    auto found = index_.filtered_search(
        query.data(), wanted, [&keys](unsigned long key) noexcept { return keys(key); }, slot.get());
    if (!found) {
        throw std::runtime_error("DenseIndex::Search: usearch query failed: " + TakeUsearchErrorText(found.error));
    }
    const std::size_t count = std::min(reachable, found.size());
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto match = found[i];
        hits.emplace_back(static_cast<std::uint64_t>(match.member.key), static_cast<float>(match.distance));
    }
    return hits;
}

std::size_t DenseIndex::DeletedSlots() const {
    // The library's end iterator stands at its node count, deleted nodes included.
    return static_cast<std::size_t>(get_slot(index_.cend())) - index_.size();  // found by ADL
}

std::vector<char> DenseIndex::CompactedImage(const char* context) const {
    std::vector<char> serialized;
    serialized.reserve(index_.serialized_length());
    auto saved = index_.save_to_stream([&](const void* data, std::size_t length) {
        const auto* bytes = static_cast<const char*>(data);
        serialized.insert(serialized.end(), bytes, bytes + length);
        return true;
    });
    if (!saved) {
        throw std::runtime_error(std::string(context) + ": usearch serialisation failed: " +
                                 TakeUsearchErrorText(saved.error));
    }
    const auto& metric = index_.metric();
    return CompactSerializedIndex(
        serialized, unum::usearch::default_free_value<unsigned long>(), [&metric](const char* a, const char* b) {
            return static_cast<float>(metric(reinterpret_cast<const byte_t*>(a), reinterpret_cast<const byte_t*>(b)));
        });
}

void DenseIndex::Compact() {
    if (DeletedSlots() == 0) {
        return;
    }
    if (index_.size() == 0) {
        Clear();
        return;
    }
    const std::vector<char> compacted = CompactedImage("DenseIndex::Compact");
    // A failure here leaves the index unusable; the caller rebuilds it from the table.
    LoadSerialized(compacted, "DenseIndex::Compact");
}

}  // namespace retrieval_engine::detail
