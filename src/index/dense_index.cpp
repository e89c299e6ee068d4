#include "index/dense_index.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "index/finite_vector.hpp"
#include "index/usearch_error.hpp"
#include "store/hardware_threads.hpp"

namespace retrieval_engine::detail {
namespace {

using unum::usearch::index_dense_config_t;
using unum::usearch::index_limits_t;
using unum::usearch::metric_kind_t;
using unum::usearch::metric_punned_t;
using unum::usearch::scalar_kind_t;

std::vector<unsigned long> SlotIds(std::size_t count) {
    std::vector<unsigned long> ids(count);
    std::iota(ids.begin(), ids.end(), 0ul);
    return ids;
}


}  // namespace

void ProvisionSearchThreads(UsearchIndex& index, std::size_t threads, const std::string& context) {
    const std::size_t members = std::max<std::size_t>(index.capacity(), 1);
    index_limits_t limits(members);
    limits.threads_add = threads;
    limits.threads_search = threads;
    if (!index.try_reserve(limits)) {
        throw std::runtime_error(context + ": failed to provision usearch search threads");
    }
}

DenseIndex::DenseIndex(std::size_t dimensions)
    : dimensions_(dimensions),
      search_slot_count_(HardwareThreadCount()),
      index_(MakeIndex(dimensions)),
      search_slots_(SlotIds(search_slot_count_)) {
    ProvisionSearchThreads(index_, search_slot_count_, "DenseIndex");
}

UsearchIndex DenseIndex::MakeIndex(std::size_t dimensions) {
    const metric_punned_t metric(dimensions, metric_kind_t::cos_k, scalar_kind_t::f32_k);
    index_dense_config_t config(unum::usearch::index_config_t(16, 32));
    config.expansion_add = 128;
    config.expansion_search = 64;
    config.multi = false;
    config.exclude_vectors = false;
    config.enable_key_lookups = true;
    auto made = UsearchIndex::make(metric, config, unum::usearch::default_free_value<unsigned long>(),
                                   index_limits_t(unum::usearch::unreserved));
    if (!made) {
        throw std::runtime_error("DenseIndex::MakeIndex: failed to create usearch index: " +
                                 TakeUsearchErrorText(made.error));
    }
    return std::move(made.index);
}

void DenseIndex::EnsureIndexCapacity(const char* context) {
    const std::size_t capacity = index_.capacity();
    if (index_.size() < capacity) {
        return;
    }
    const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
    index_limits_t limits(grown);
    limits.threads_add = search_slot_count_;
    limits.threads_search = search_slot_count_;
    if (!index_.try_reserve(limits)) {
        throw std::runtime_error(std::string(context) + ": failed to reserve usearch index capacity");
    }
}

void DenseIndex::Add(std::uint64_t key, const std::vector<float>& embedding) {
    if (embedding.size() != dimensions_) {
        throw std::invalid_argument("DenseIndex::Add: embedding size does not match index dimensionality");
    }
    EnsureIndexCapacity("DenseIndex::Add");
    auto added = index_.add(key, embedding.data());
    if (!added) {
        throw std::runtime_error("DenseIndex::Add: usearch insertion failed: " + TakeUsearchErrorText(added.error));
    }
}

std::vector<DenseIndex::Hit> DenseIndex::Search(const std::vector<float>& query, std::size_t k) const {
    if (query.size() != dimensions_) {
        throw std::invalid_argument("DenseIndex::Search: query size does not match index dimensionality");
    }
    if (!AllFinite(query)) {
        throw std::invalid_argument("DenseIndex::Search: query holds a non-finite value (NaN or infinity)");
    }
    // The library sizes its buffers from the number wanted, and no search can
    // return more hits than the index holds.
    const std::size_t wanted = std::min(k, index_.size());
    std::vector<Hit> hits;
    if (wanted == 0) {
        return hits;
    }
    const auto slot = search_slots_.AcquireLease();
    auto found = index_.search(query.data(), wanted, slot.get());
    if (!found) {
        throw std::runtime_error("DenseIndex::Search: usearch query failed: " + TakeUsearchErrorText(found.error));
    }
    const std::size_t count = std::min(wanted, found.size());
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto match = found[i];
        hits.emplace_back(static_cast<std::uint64_t>(match.member.key), static_cast<float>(match.distance));
    }
    return hits;
}

bool DenseIndex::Contains(std::uint64_t key) const {
    return index_.contains(key);
}

bool DenseIndex::Matches(std::uint64_t key, const std::vector<float>& embedding) const {
    if (embedding.size() != dimensions_) {
        return false;
    }
    std::vector<float> stored(dimensions_);
    if (index_.get(key, stored.data()) == 0) {
        return false;
    }
    return std::memcmp(stored.data(), embedding.data(), dimensions_ * sizeof(float)) == 0;
}

void DenseIndex::Remove(std::uint64_t key) {
    auto removed = index_.remove(key);
    if (!removed) {
        throw std::runtime_error("DenseIndex::Remove: usearch removal failed: " + TakeUsearchErrorText(removed.error));
    }
    deleted_slots_ += removed.completed;
}

std::vector<std::uint64_t> DenseIndex::Keys() const {
    std::vector<unsigned long> keys(index_.size());
    index_.export_keys(keys.data(), 0, keys.size());
    return std::vector<std::uint64_t>(keys.begin(), keys.end());
}

void DenseIndex::Clear() {
    // A fresh index rather than a reset: a load adopts the file's metric and
    // dimensionality, and the library's reset keeps them, so after a failed or
    // mismatched load a reset index would read embeddings with the wrong length.
    index_ = MakeIndex(dimensions_);
    deleted_slots_ = 0;
    ProvisionSearchThreads(index_, search_slot_count_, "DenseIndex::Clear");
}

std::size_t DenseIndex::Size() const {
    return index_.size();
}

std::size_t DenseIndex::Capacity() const {
    return index_.capacity();
}

}  // namespace retrieval_engine::detail
