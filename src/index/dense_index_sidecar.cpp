// Persistence of DenseIndex in its sidecar file, in the graph library's own format.

#include <cstring>
#include <stdexcept>

#include "index/dense_index.hpp"
#include "index/directory_entry.hpp"
#include "index/file_lock.hpp"
#include "index/temporary_file.hpp"
#include "index/usearch_error.hpp"

namespace retrieval_engine::detail {
namespace {

std::runtime_error NotASidecar(const std::string& path) {
    return std::runtime_error("DenseIndex::Load: '" + path + "' is not a readable usearch sidecar");
}

}  // namespace

void DenseIndex::Save(const std::string& path) const {
    // Cooperating writers take turns on the lock file, so none removes or renames
    // another's temporary file; the temporary file never follows what it finds.
    const FileLock lock(path + ".lock", "DenseIndex::Save: could not lock the sidecar");
    TemporaryFile temporary(path + ".tmp", "DenseIndex::Save: usearch serialisation failed");
    const auto stream = [&temporary](const UsearchIndex& index) {
        auto saved = index.save_to_stream(
            [&](const void* data, std::size_t length) { return temporary.Write(data, length); });
        if (!saved) {
            std::string reason = TakeUsearchErrorText(saved.error);
            if (temporary.WriteError() != 0) {
                reason = DescribeFileError(temporary.WriteError(), "writing", temporary.path());
            }
            throw std::runtime_error("DenseIndex::Save: usearch serialisation failed: " + reason);
        }
    };
    if (DeletedSlots() == 0) {
        stream(index_);
    } else if (index_.size() == 0) {
        UsearchIndex empty = MakeIndex(dimensions_, kernel_);
        ProvisionSearchThreads(empty, 1, "DenseIndex::Save");
        stream(empty);
    } else {
        // The file holds live vectors only (a reader counts them against the table);
        // the index in memory keeps its deleted slots for the next insertions.
        const CompactedParts parts = Compacted("DenseIndex::Save");
        bool written = temporary.Write(parts.prefix.data(), parts.prefix.size());
        for (const char* row : parts.rows) {
            written = written && temporary.Write(row, parts.row_bytes);
        }
        written = written && temporary.Write(parts.head_and_graph.data(), parts.head_and_graph.size());
        if (!written) {
            throw std::runtime_error("DenseIndex::Save: usearch serialisation failed: " +
                                     DescribeFileError(temporary.WriteError(), "writing", temporary.path()));
        }
    }
    temporary.CommitAs(path, "DenseIndex::Save: could not move sidecar into place");
}

void DenseIndex::Load(const std::string& path) {
    SidecarImage image = [&] {
        try {
            return ReadSidecar(path);
        } catch (const std::invalid_argument&) {
            Clear();
            throw;
        }
    }();
    Load(image);
}

SidecarImage DenseIndex::ReadSidecar(const std::string& path) const {
    SidecarImage::Shape shape;
    shape.dimensions = dimensions_;
    shape.connectivity = index_.config().connectivity;
    shape.connectivity_base = index_.config().connectivity_base;
    try {
        return SidecarImage::Read(path, shape);
    } catch (const SidecarImage::Defect& defect) {
        switch (defect.kind()) {
            case SidecarImage::DefectKind::kUnreadable:
                throw NotASidecar(path);
            case SidecarImage::DefectKind::kOtherDimensionality:
                throw std::invalid_argument("DenseIndex::Load: sidecar dimensionality does not match this index");
            case SidecarImage::DefectKind::kMalformed:
                break;
        }
        throw std::runtime_error("DenseIndex::Load: usearch deserialisation failed: " + std::string(defect.what()));
    }
}

void DenseIndex::Load(const SidecarImage& image) {
    LoadSerialized(image.Bytes(), "DenseIndex::Load");
}

void DenseIndex::LoadSerialized(const std::vector<char>& bytes, const char* context) {
    std::size_t offset = 0;
    ++generation_;
    auto loaded = index_.load_from_stream([&](void* out, std::size_t length) {
        if (length > bytes.size() - offset) {
            return false;
        }
        std::memcpy(out, bytes.data() + offset, length);
        offset += length;
        return true;
    });
    if (!loaded) {
        throw std::runtime_error(std::string(context) + ": usearch deserialisation failed: " +
                                 TakeUsearchErrorText(loaded.error));
    }
    // The library restores its own cosine kernel from the file; the image was checked
    // to be cosine over floats of our dimensionality, so ours computes the same metric.
    if (!index_.try_change_metric(MakeMetric(dimensions_, kernel_))) {
        throw std::runtime_error(std::string(context) + ": failed to install the cosine kernel");
    }
    ProvisionSearchThreads(index_, search_slot_count_, context);
    RebuildTable();
}

}  // namespace retrieval_engine::detail
