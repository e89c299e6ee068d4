#include "index/sidecar_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <usearch/index_dense.hpp>

#include "index/unique_fd.hpp"

namespace retrieval_engine::detail {
namespace {

using unum::usearch::index_dense_head_buffer_t;
using unum::usearch::index_dense_head_t;
using unum::usearch::metric_kind_t;
using unum::usearch::scalar_kind_t;

using Level = std::int16_t;
using Slot = std::uint32_t;
using NeighbourCount = std::uint32_t;
using Key = std::uint64_t;

constexpr std::size_t kMatrixPrefixBytes = 2 * sizeof(std::uint32_t);
constexpr std::size_t kDenseHeaderBytes = sizeof(index_dense_head_buffer_t);
/// size, connectivity, connectivity_base, max_level, entry_slot: five u64.
constexpr std::size_t kGraphHeaderBytes = 5 * sizeof(std::uint64_t);
constexpr std::size_t kNodeHeadBytes = sizeof(Key) + sizeof(Level);
/// Byte offset of the several-vectors-per-key flag in the dense header.
constexpr std::size_t kMultiFlagOffset = 7 + 3 * sizeof(std::uint16_t) + 4 + 3 * sizeof(std::uint64_t);

template <typename T>
T LoadAt(const std::vector<char>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

[[noreturn]] void Refuse(SidecarImage::DefectKind kind, const std::string& reason) {
    throw SidecarImage::Defect(kind, reason);
}

[[noreturn]] void Malformed(const std::string& reason) {
    Refuse(SidecarImage::DefectKind::kMalformed, reason);
}

std::vector<char> ReadRegularFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        Refuse(SidecarImage::DefectKind::kUnreadable, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        Refuse(SidecarImage::DefectKind::kUnreadable, std::string("cannot stat: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(SidecarImage::DefectKind::kUnreadable, "not a regular file");
    }
    if (status.st_size < static_cast<off_t>(kDenseHeaderBytes)) {
        Refuse(SidecarImage::DefectKind::kUnreadable, "shorter than the index header");
    }
    std::vector<char> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Refuse(SidecarImage::DefectKind::kUnreadable, std::string("cannot read: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;  // the file shrank while being read; the checks see what is there
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

/// Bytes of one node with `level` levels above the base level.
std::uint64_t NodeBytes(std::uint64_t level, std::uint64_t connectivity, std::uint64_t connectivity_base) {
    const std::uint64_t base = sizeof(NeighbourCount) + connectivity_base * sizeof(Slot);
    const std::uint64_t upper = sizeof(NeighbourCount) + connectivity * sizeof(Slot);
    return kNodeHeadBytes + base + level * upper;
}

}  // namespace

SidecarImage::SidecarImage(std::vector<char> bytes, std::size_t row_bytes)
    : bytes_(std::move(bytes)), row_bytes_(row_bytes) {}

SidecarImage SidecarImage::Read(const std::string& path, const Shape& expected) {
    return FromBytes(ReadRegularFile(path), expected);
}

SidecarImage SidecarImage::FromBytes(std::vector<char> bytes, const Shape& expected) {
    SidecarImage image(std::move(bytes), expected.dimensions * sizeof(float));
    image.Check(expected);
    return image;
}

bool SidecarImage::Holds(std::uint64_t key, const std::vector<float>& vector) const {
    if (vector.size() * sizeof(float) != row_bytes_) {
        return false;
    }
    const auto found = std::lower_bound(keys_.begin(), keys_.end(), std::make_pair(key, Slot{0}));
    if (found == keys_.end() || found->first != key) {
        return false;
    }
    const char* stored = bytes_.data() + kMatrixPrefixBytes + static_cast<std::size_t>(found->second) * row_bytes_;
    return row_bytes_ == 0 || std::memcmp(stored, vector.data(), row_bytes_) == 0;
}

void SidecarImage::Check(const Shape& expected) {
    const std::uint64_t total = bytes_.size();
    if (total < kDenseHeaderBytes) {
        Refuse(DefectKind::kUnreadable, "shorter than the index header");
    }

    // Stored vectors: u32 rows, u32 row width, then rows x width bytes. Both factors
    // are below 2^32, so the product cannot overflow 64 bits.
    const std::uint64_t rows = LoadAt<std::uint32_t>(bytes_, 0);
    const std::uint64_t row_width = LoadAt<std::uint32_t>(bytes_, sizeof(std::uint32_t));
    const std::uint64_t header_at = kMatrixPrefixBytes + rows * row_width;
    if (header_at > total || total - header_at < kDenseHeaderBytes ||
        std::memcmp(bytes_.data() + header_at, unum::usearch::default_magic(),
                    std::strlen(unum::usearch::default_magic())) != 0) {
        Refuse(DefectKind::kUnreadable, "no index header after the stored vectors");
    }

    index_dense_head_buffer_t head_bytes;
    std::memcpy(head_bytes, bytes_.data() + header_at, kDenseHeaderBytes);
    const unsigned char multi_flag = static_cast<unsigned char>(head_bytes[kMultiFlagOffset]);
    index_dense_head_t head{head_bytes};
    unum::usearch::fix_pre_2_10_metadata(head);  // what the library's loader does too
    if (head.version_major != USEARCH_VERSION_MAJOR) {
        Malformed("format version " + std::to_string(std::uint16_t(head.version_major)) + " is not supported");
    }
    if (std::uint64_t(head.dimensions) != expected.dimensions) {
        Refuse(DefectKind::kOtherDimensionality, "dimensionality " + std::to_string(std::uint64_t(head.dimensions)));
    }
    if (metric_kind_t(head.kind_metric) != metric_kind_t::cos_k) {
        Malformed("metric is not cosine");
    }
    if (scalar_kind_t(head.kind_scalar) != scalar_kind_t::f32_k) {
        Malformed("scalars are not 32-bit floats");
    }
    if (scalar_kind_t(head.kind_key) != unum::usearch::scalar_kind<Key>() ||
        scalar_kind_t(head.kind_compressed_slot) != unum::usearch::scalar_kind<Slot>()) {
        Malformed("key or slot type differs");
    }
    if (multi_flag != 0) {
        Malformed("several vectors per key");
    }
    if (std::uint64_t(head.count_deleted) != 0 || std::uint64_t(head.count_present) != rows) {
        Malformed("vector counts disagree");
    }
    if (row_width != row_bytes_) {
        Malformed("stored vector width differs from the dimensionality");
    }

    // Every stored float finite: exponent bits not all set.
    for (std::uint64_t i = 0; i < rows * row_width; i += sizeof(std::uint32_t)) {
        if ((LoadAt<std::uint32_t>(bytes_, kMatrixPrefixBytes + i) & 0x7f800000u) == 0x7f800000u) {
            Malformed("a stored vector is not finite");
        }
    }

    const std::uint64_t graph_at = header_at + kDenseHeaderBytes;
    if (total - graph_at < kGraphHeaderBytes) {
        Malformed("the graph header is cut short");
    }
    const std::uint64_t nodes = LoadAt<std::uint64_t>(bytes_, graph_at);
    const std::uint64_t connectivity = LoadAt<std::uint64_t>(bytes_, graph_at + 8);
    const std::uint64_t connectivity_base = LoadAt<std::uint64_t>(bytes_, graph_at + 16);
    const std::uint64_t max_level = LoadAt<std::uint64_t>(bytes_, graph_at + 24);
    const std::uint64_t entry_slot = LoadAt<std::uint64_t>(bytes_, graph_at + 32);
    if (nodes != rows) {
        Malformed("graph size differs from the number of vectors");
    }
    if (connectivity != expected.connectivity || connectivity_base != expected.connectivity_base) {
        Malformed("connectivity differs");
    }
    const std::uint64_t levels_at = graph_at + kGraphHeaderBytes;
    if (nodes == 0) {
        if (levels_at != total) {
            Malformed("bytes after an empty graph");
        }
        return;
    }
    if (nodes > std::numeric_limits<Slot>::max()) {
        Malformed("more nodes than slots");
    }
    if ((total - levels_at) / sizeof(Level) < nodes) {
        Malformed("node levels cut short");
    }

    // Node levels, and the exact length of the node section they imply.
    std::vector<Level> levels(nodes);
    std::uint64_t expected_end = levels_at + nodes * sizeof(Level);
    Level highest = 0;
    for (std::uint64_t i = 0; i < nodes; ++i) {
        const Level level = LoadAt<Level>(bytes_, levels_at + i * sizeof(Level));
        if (level < 0) {
            Malformed("negative node level");
        }
        levels[i] = level;
        highest = std::max(highest, level);
        expected_end += NodeBytes(static_cast<std::uint64_t>(level), connectivity, connectivity_base);
        if (expected_end > total) {
            Malformed("nodes cut short");
        }
    }
    if (expected_end != total) {
        Malformed("bytes after the last node");
    }
    if (max_level != static_cast<std::uint64_t>(highest) || entry_slot >= nodes || levels[entry_slot] != highest) {
        Malformed("entry point or top level inconsistent");
    }

    // Nodes: key, level, then per level a count and room for that level's slots. A
    // neighbour must be another node that exists on that level, listed once.
    keys_.reserve(nodes);
    std::vector<std::uint64_t> listed_in(nodes, std::numeric_limits<std::uint64_t>::max());
    std::uint64_t list_number = 0;
    std::uint64_t at = levels_at + nodes * sizeof(Level);
    for (std::uint64_t node = 0; node < nodes; ++node) {
        const Key key = LoadAt<Key>(bytes_, at);
        if (key == unum::usearch::default_free_value<Key>()) {
            Malformed("a node holds the free key");
        }
        keys_.emplace_back(key, static_cast<Slot>(node));
        if (LoadAt<Level>(bytes_, at + sizeof(Key)) != levels[node]) {
            Malformed("node level differs from the level table");
        }
        at += kNodeHeadBytes;
        for (Level level = 0; level <= levels[node]; ++level, ++list_number) {
            const std::uint64_t room = level == 0 ? connectivity_base : connectivity;
            const std::uint64_t count = LoadAt<NeighbourCount>(bytes_, at);
            if (count > room) {
                Malformed("too many neighbours");
            }
            for (std::uint64_t n = 0; n < count; ++n) {
                const std::uint64_t neighbour = LoadAt<Slot>(bytes_, at + sizeof(NeighbourCount) + n * sizeof(Slot));
                if (neighbour >= nodes || neighbour == node || levels[neighbour] < level ||
                    listed_in[neighbour] == list_number) {
                    Malformed("neighbour out of range");
                }
                listed_in[neighbour] = list_number;
            }
            at += sizeof(NeighbourCount) + room * sizeof(Slot);
        }
    }

    std::sort(keys_.begin(), keys_.end());
    for (std::size_t i = 1; i < keys_.size(); ++i) {
        if (keys_[i].first == keys_[i - 1].first) {
            Malformed("a key occurs twice");
        }
    }
}

}  // namespace retrieval_engine::detail
