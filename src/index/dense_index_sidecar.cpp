// Persistence of DenseIndex in its sidecar file, in the graph library's own format.

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "index/dense_index.hpp"
#include "index/usearch_error.hpp"

namespace retrieval_engine::detail {
namespace {

/// Files shorter than the library's dense header can never be an index.
constexpr std::uintmax_t kMinimumSidecarBytes = 64;

std::runtime_error NotASidecar(const std::string& path) {
    return std::runtime_error("DenseIndex::Load: '" + path + "' is not a readable usearch sidecar");
}

}  // namespace

void DenseIndex::Save(const std::string& path) const {
    const std::string temporary = path + ".tmp";
    auto saved = index_.save(temporary.c_str());
    if (!saved) {
        throw std::runtime_error("DenseIndex::Save: usearch serialisation failed: " + TakeUsearchErrorText(saved.error));
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("DenseIndex::Save: could not move sidecar into place: " + error.message());
    }
}

void DenseIndex::Load(const std::string& path) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    if (error || bytes < kMinimumSidecarBytes) {
        throw NotASidecar(path);
    }
    auto metadata = unum::usearch::index_dense_metadata_from_path(path.c_str());
    if (!metadata) {
        metadata.error.release();
        throw NotASidecar(path);
    }

    auto loaded = index_.load(path.c_str());
    if (!loaded) {
        throw std::runtime_error("DenseIndex::Load: usearch deserialisation failed: " +
                                 TakeUsearchErrorText(loaded.error));
    }
    if (index_.dimensions() != dimensions_) {
        Clear();
        throw std::invalid_argument("DenseIndex::Load: sidecar dimensionality does not match this index");
    }
    ProvisionSearchThreads(index_, search_slot_count_, "DenseIndex::Load");
}

}  // namespace retrieval_engine::detail
