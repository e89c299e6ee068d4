/*
 * Reads, checks, searches and writes the file that stores an index: a shape prefix, the vectors,
 * the library's dense header, then the graph. Read works through the file in that order, throwing
 * a Defect at the first check that fails, and hands the graph bytes to CheckGraph, which also
 * builds the sorted key table that Position and Holds search. Write produces the same layout in a
 * temporary file and moves it into place last. AppendGraphHead and AppendNode build graph bytes in
 * the form CheckGraph accepts. Slot numbers tie the parts together: row n, level n and node n
 * describe the same slot.
 */
#include "index/sidecar_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <usearch/index_dense.hpp>

#include "util/directory_entry.hpp"
#include "util/file_lock.hpp"
#include "util/temporary_file.hpp"
#include "util/unique_fd.hpp"

namespace retrieval_engine::detail {
namespace {

namespace us = unum::usearch;

using Level = std::int16_t;
using Slot = std::uint32_t;
using NeighbourCount = std::uint32_t;
using Key = std::uint64_t;

static_assert(sizeof(us::index_dense_head_buffer_t) == SidecarImage::kDenseHeadBytes, "the dense header is 64 bytes");

// Added field by field, 8 + 2 = 10 bytes, because nodes are packed in the stream; a struct of the
// two would be padded.
constexpr std::size_t kNodeHeadBytes = sizeof(Key) + sizeof(Level);
/// Byte offset of the several-vectors-per-key flag in the dense header.
constexpr std::size_t kMultiFlagOffset = 7 + 3 * sizeof(std::uint16_t) + 4 + 3 * sizeof(std::uint64_t);

template <typename T>
T LoadAt(const char* bytes, std::size_t offset) {
    // Copied rather than read through a cast pointer: with 10-byte node heads, the numbers in the
    // stream are often not aligned for their type.
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

template <typename T>
void Append(std::vector<char>& out, T value) {
    const auto* raw = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), raw, raw + sizeof(T));
}

[[noreturn]] void Refuse(SidecarImage::DefectKind kind, const std::string& reason) {
    throw SidecarImage::Defect(kind, reason);
}

[[noreturn]] void Malformed(const std::string& reason) {
    Refuse(SidecarImage::DefectKind::kMalformed, reason);
}

/// Reads exactly `length` bytes at `offset`; false when the file ends first.
bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t length) {
    auto* bytes = static_cast<char*>(out);
    // pread may deliver less than asked for, so the loop carries on from where the last read
    // ended. A length of zero succeeds without reading.
    while (length > 0) {
        const ssize_t got = ::pread(fd, bytes, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Refuse(SidecarImage::DefectKind::kUnreadable, std::string("cannot read: ") + std::strerror(errno));
        }
        if (got == 0) {
            return false;  // the file shrank while being read; what is there is refused
        }
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

/// Bytes of one node with `level` levels above the base level.
std::uint64_t NodeBytes(std::uint64_t level, std::uint64_t connectivity, std::uint64_t connectivity_base) {
    // Each list takes its full room however many neighbours it has, so the level alone fixes the
    // size. With connectivity 16 and 32, the base list takes 4 + 32 * 4 = 132 bytes and each upper
    // one 4 + 16 * 4 = 68; a node of level 2 takes 10 + 132 + 2 * 68 = 278.
    const std::uint64_t base = sizeof(NeighbourCount) + connectivity_base * sizeof(Slot);
    const std::uint64_t upper = sizeof(NeighbourCount) + connectivity * sizeof(Slot);
    return kNodeHeadBytes + base + level * upper;
}

/// Checks the dense header against what the engine writes; `rows` is the vector count
/// the file's prefix states. Returns the deleted count it states.
std::uint64_t CheckDenseHead(const char* bytes, std::uint64_t rows, std::uint64_t row_width,
                             const SidecarImage::Shape& expected) {
    us::index_dense_head_buffer_t head_bytes;
    std::memcpy(head_bytes, bytes, sizeof head_bytes);
    // Taken from the raw byte at 7 + 6 + 4 + 24 = 41 before the header is adjusted, and as a
    // number, so that every non-zero value is refused below and not just 1.
    const unsigned char multi_flag = static_cast<unsigned char>(head_bytes[kMultiFlagOffset]);
    us::index_dense_head_t head{head_bytes};
    us::fix_pre_2_10_metadata(head);  // what the library's loader does too
    if (head.version_major != USEARCH_VERSION_MAJOR) {
        Malformed("format version " + std::to_string(std::uint16_t(head.version_major)) + " is not supported");
    }
    if (std::uint64_t(head.dimensions) != expected.dimensions) {
        Refuse(SidecarImage::DefectKind::kOtherDimensionality,
               "dimensionality " + std::to_string(std::uint64_t(head.dimensions)));
    }
    if (us::metric_kind_t(head.kind_metric) != us::metric_kind_t::cos_k) {
        Malformed("metric is not cosine");
    }
    if (us::scalar_kind_t(head.kind_scalar) != us::scalar_kind_t::f32_k) {
        Malformed("scalars are not 32-bit floats");
    }
    if (us::scalar_kind_t(head.kind_key) != us::scalar_kind<Key>() ||
        us::scalar_kind_t(head.kind_compressed_slot) != us::scalar_kind<Slot>()) {
        Malformed("key or slot type differs");
    }
    if (multi_flag != 0) {
        Malformed("several vectors per key");
    }
    const std::uint64_t present = head.count_present;
    const std::uint64_t deleted = head.count_deleted;
    // The first test keeps the subtraction from wrapping below zero. With 10 rows and 3 deleted,
    // the header must state 7 present, since deleted vectors keep their rows.
    if (deleted > rows || present != rows - deleted) {
        Malformed("vector counts disagree");
    }
    if (row_width != expected.dimensions * sizeof(float)) {
        Malformed("stored vector width differs from the dimensionality");
    }
    return deleted;
}

/// The bytes before the vectors.
std::array<char, SidecarImage::kMatrixPrefixBytes> MatrixPrefix(std::size_t rows, std::size_t dimensions) {
    // Row count first, then the row width in bytes rather than in dimensions: 3 rows of 4 floats
    // give 3 and 16. Read takes them back in this order.
    const std::uint32_t shape[2] = {static_cast<std::uint32_t>(rows),
                                    static_cast<std::uint32_t>(dimensions * sizeof(float))};
    std::array<char, SidecarImage::kMatrixPrefixBytes> out{};
    std::memcpy(out.data(), shape, sizeof shape);
    return out;
}

/// The dense header of a file holding `present` live and `deleted` deleted vectors of
/// `dimensions` floats.
std::array<char, SidecarImage::kDenseHeadBytes> DenseHead(std::size_t present, std::size_t deleted,
                                                          std::size_t dimensions) {
    // The head object is a view on this buffer: assigning its fields writes the bytes copied out
    // at the end. Bytes that no field covers stay zero.
    us::index_dense_head_buffer_t buffer;
    std::memset(buffer, 0, sizeof buffer);
    us::index_dense_head_t head{buffer};
    std::memcpy(buffer, us::default_magic(), std::strlen(us::default_magic()));
    using version_t = us::index_dense_head_t::version_t;
    head.version_major = static_cast<version_t>(USEARCH_VERSION_MAJOR);
    head.version_minor = static_cast<version_t>(USEARCH_VERSION_MINOR);
    head.version_patch = static_cast<version_t>(USEARCH_VERSION_PATCH);
    head.kind_metric = us::metric_kind_t::cos_k;
    head.kind_scalar = us::scalar_kind_t::f32_k;
    head.kind_key = us::scalar_kind<Key>();
    head.kind_compressed_slot = us::scalar_kind<Slot>();
    head.count_present = present;
    head.count_deleted = deleted;
    head.dimensions = dimensions;
    head.multi = false;
    std::array<char, SidecarImage::kDenseHeadBytes> out{};
    std::memcpy(out.data(), buffer, sizeof buffer);
    return out;
}

}  // namespace

SidecarImage SidecarImage::Read(const std::string& path, const Shape& expected) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        Refuse(DefectKind::kUnreadable, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so that type and size belong to the very file read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0) {
        Refuse(DefectKind::kUnreadable, std::string("cannot stat: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(DefectKind::kUnreadable, "not a regular file");
    }
    const auto total = static_cast<std::uint64_t>(status.st_size);
    // A first, coarse bound. A file of 68 bytes passes it but fails further down, where the header
    // can start at byte 8 at the earliest and so has only 60 bytes left.
    if (total < kDenseHeadBytes) {
        Refuse(DefectKind::kUnreadable, "shorter than the index header");
    }

    // The vectors' shape, then the header after them. Both factors are below 2^32, so
    // the product cannot overflow 64 bits.
    char prefix[kMatrixPrefixBytes];
    if (!ReadAt(fd.get(), 0, prefix, sizeof prefix)) {
        Refuse(DefectKind::kUnreadable, "shorter than the index header");
    }
    const std::uint64_t rows = LoadAt<std::uint32_t>(prefix, 0);
    const std::uint64_t row_width = LoadAt<std::uint32_t>(prefix, sizeof(std::uint32_t));
    const std::uint64_t header_at = kMatrixPrefixBytes + rows * row_width;
    char head[kDenseHeadBytes];
    // The order matters: the first test keeps total - header_at from wrapping. With 3 rows of 16
    // bytes the header starts at 8 + 48 = 56, so the file needs at least 120 bytes.
    if (header_at > total || total - header_at < kDenseHeadBytes ||
        !ReadAt(fd.get(), header_at, head, sizeof head) ||
        std::memcmp(head, us::default_magic(), std::strlen(us::default_magic())) != 0) {
        Refuse(DefectKind::kUnreadable, "no index header after the stored vectors");
    }
    const std::uint64_t deleted = CheckDenseHead(head, rows, row_width, expected);

    SidecarImage image(expected.dimensions);
    image.deleted_ = deleted;
    if (rows > std::numeric_limits<Slot>::max()) {
        Malformed("more nodes than slots");
    }
    if (rows > 0) {
        // Turned into a Defect so that the caller meets a row count too large for memory as it
        // does any other unusable file.
        try {
            image.rows_.Reserve(rows);
        } catch (const std::bad_alloc&) {
            Malformed("no memory for " + std::to_string(rows) + " vectors");
        }
        // One read fills all the rows, which relies on VectorRows laying them out back to back,
        // each exactly row_width bytes, as they are in the file.
        if (!ReadAt(fd.get(), kMatrixPrefixBytes, image.rows_.Row(0), rows * row_width)) {
            Malformed("the vectors are cut short");
        }
        // Every stored float finite: exponent bits not all set.
        const auto* words = reinterpret_cast<const std::uint32_t*>(image.rows_.Row(0));
        for (std::uint64_t i = 0; i < rows * row_width / sizeof(std::uint32_t); ++i) {
            // Matches infinity (0x7f800000) and every NaN (such as 0x7fc00000), of either sign,
            // but not 1.0 (0x3f800000).
            if ((words[i] & 0x7f800000u) == 0x7f800000u) {
                Malformed("a stored vector is not finite");
            }
        }
    }

    const std::uint64_t graph_at = header_at + kDenseHeadBytes;
    // The header was found to fit, so the subtraction cannot wrap. Whatever follows it counts as
    // graph; CheckGraph demands an exact length, so surplus bytes are refused there.
    image.graph_.resize(total - graph_at);
    if (!ReadAt(fd.get(), graph_at, image.graph_.data(), image.graph_.size())) {
        Malformed("the graph is cut short");
    }
    if (image.graph_.size() < kGraphHeadBytes) {
        Malformed("the graph header is cut short");
    }
    // From here on the node count is also the row count, so a slot taken from the graph has a row,
    // and the count is below 2^32, which keeps the size sums in CheckGraph small.
    if (LoadAt<std::uint64_t>(image.graph_.data(), 0) != rows) {
        Malformed("graph size differs from the number of vectors");
    }
    image.CheckGraph(expected);
    return image;
}

// Works in two passes. The first reads the level table and proves that the nodes it implies end
// exactly at the end of the buffer; the second walks those nodes without further bounds checks,
// relying on that proof. The caller must have made sure that the graph head itself is present.
void SidecarImage::CheckGraph(const Shape& expected) {
    const char* bytes = graph_.data();
    const std::uint64_t total = graph_.size();
    const std::uint64_t nodes = LoadAt<std::uint64_t>(bytes, 0);
    const std::uint64_t connectivity = LoadAt<std::uint64_t>(bytes, 8);
    const std::uint64_t connectivity_base = LoadAt<std::uint64_t>(bytes, 16);
    const std::uint64_t max_level = LoadAt<std::uint64_t>(bytes, 24);
    const std::uint64_t entry_slot = LoadAt<std::uint64_t>(bytes, 32);
    // Once these match, the node sizes below are computed from the expected values rather than
    // from whatever the file states.
    if (connectivity != expected.connectivity || connectivity_base != expected.connectivity_base) {
        Malformed("connectivity differs");
    }
    const std::uint64_t levels_at = kGraphHeadBytes;
    if (nodes == 0) {
        if (levels_at != total) {
            Malformed("bytes after an empty graph");
        }
        return;
    }
    // Dividing the bytes left avoids multiplying by the count, and coming before the allocation it
    // keeps the level vector no larger than the file warrants.
    if ((total - levels_at) / sizeof(Level) < nodes) {
        Malformed("node levels cut short");
    }

    // Node levels, and the exact length of the node section they imply.
    std::vector<Level> levels(nodes);
    std::uint64_t expected_end = levels_at + nodes * sizeof(Level);
    Level highest = 0;
    for (std::uint64_t i = 0; i < nodes; ++i) {
        const Level level = LoadAt<Level>(bytes, levels_at + i * sizeof(Level));
        if (level < 0) {
            Malformed("negative node level");
        }
        levels[i] = level;
        highest = std::max(highest, level);
        // For two nodes of levels 0 and 1 with connectivity 16 and 32, the table takes 4 bytes and
        // the nodes 142 and 210, so 356 bytes must follow the graph head. Testing the sum at each
        // step stops at the first node that does not fit.
        expected_end += NodeBytes(static_cast<std::uint64_t>(level), connectivity, connectivity_base);
        if (expected_end > total) {
            Malformed("nodes cut short");
        }
    }
    if (expected_end != total) {
        Malformed("bytes after the last node");
    }
    // A search starts at the entry node on the top level, so that node must have a list there. The
    // range test comes before the lookup in levels.
    if (max_level != static_cast<std::uint64_t>(highest) || entry_slot >= nodes || levels[entry_slot] != highest) {
        Malformed("entry point or top level inconsistent");
    }

    // Nodes: key, level, then per level a count and room for that level's slots. A
    // neighbour must be another node that exists on that level, listed once.
    keys_.reserve(nodes);
    sorted_keys_.reserve(nodes);
    // Holds, for each node, the number of the last list that named it. Every list has its own
    // number, so nothing is cleared between lists: node 5 named twice in list 7 is refused, but
    // named again in list 8 it is accepted. The starting value equals no list number.
    std::vector<std::uint64_t> listed_in(nodes, std::numeric_limits<std::uint64_t>::max());
    std::uint64_t list_number = 0;
    std::uint64_t at = levels_at + nodes * sizeof(Level);
    std::uint64_t deleted = 0;
    for (std::uint64_t node = 0; node < nodes; ++node) {
        const Key key = LoadAt<Key>(bytes, at);
        keys_.push_back(key);
        // Deleted nodes share one key value, so they stay out of the sorted table, where they
        // would count as duplicates; keys_ still has an entry for them, to stay indexed by slot.
        if (key == us::default_free_value<Key>()) {
            ++deleted;  // a deleted node: still walked through, never returned
        } else {
            sorted_keys_.emplace_back(key, static_cast<Slot>(node));
        }
        // The walk steps by the level table, so a node that claims another level would be read
        // differently by whoever trusts its own field.
        if (LoadAt<Level>(bytes, at + sizeof(Key)) != levels[node]) {
            Malformed("node level differs from the level table");
        }
        at += kNodeHeadBytes;
        for (Level level = 0; level <= levels[node]; ++level, ++list_number) {
            const std::uint64_t room = level == 0 ? connectivity_base : connectivity;
            const std::uint64_t count = LoadAt<NeighbourCount>(bytes, at);
            if (count > room) {
                Malformed("too many neighbours");
            }
            for (std::uint64_t n = 0; n < count; ++n) {
                const std::uint64_t neighbour = LoadAt<Slot>(bytes, at + sizeof(NeighbourCount) + n * sizeof(Slot));
                // The range test must come first, as the later ones index by neighbour. The level
                // test refuses links to nodes that have no list on this level.
                if (neighbour >= nodes || neighbour == node || levels[neighbour] < level ||
                    listed_in[neighbour] == list_number) {
                    Malformed("neighbour out of range");
                }
                listed_in[neighbour] = list_number;
            }
            // Steps over the whole room, not just the listed neighbours; the unused places are not
            // looked at.
            at += sizeof(NeighbourCount) + room * sizeof(Slot);
        }
    }

    // Ties the dense header's count to the keys actually found in the nodes.
    if (deleted != deleted_) {
        Malformed("vector counts disagree");
    }
    // Sorting puts equal keys side by side, so comparing neighbours finds every duplicate, and it
    // gives Position the order its binary search needs.
    std::sort(sorted_keys_.begin(), sorted_keys_.end());
    for (std::size_t i = 1; i < sorted_keys_.size(); ++i) {
        if (sorted_keys_[i].first == sorted_keys_[i - 1].first) {
            Malformed("a key occurs twice");
        }
    }
}

bool SidecarImage::Holds(std::uint64_t key, const std::vector<float>& vector) const {
    // An absent key gives Size(), which ends the test before HoldsAt would index with it.
    const std::size_t position = Position(key);
    return position < Size() && HoldsAt(position, vector);
}

std::size_t SidecarImage::Position(std::uint64_t key) const {
    // Slot 0 is the lowest partner a key can have, so the search lands on the key's entry whatever
    // its slot. Among (5, 9) and (7, 2), looking for 7 finds the second entry; looking for 6 lands
    // there too, and the key comparison below rejects it.
    const auto found = std::lower_bound(sorted_keys_.begin(), sorted_keys_.end(), std::make_pair(key, Slot{0}));
    if (found == sorted_keys_.end() || found->first != key) {
        return Size();
    }
    return static_cast<std::size_t>(found - sorted_keys_.begin());
}

bool SidecarImage::HoldsAt(std::size_t position, const std::vector<float>& vector) const {
    // The position must be below Size(). Vectors are compared bit by bit, so 0.0 and -0.0 differ;
    // an empty vector skips memcmp, since its data() may be null.
    const Slot slot = sorted_keys_[position].second;
    return vector.size() == rows_.dimensions() && slot < rows_.capacity() &&
           (vector.empty() || std::memcmp(rows_.Row(slot), vector.data(), vector.size() * sizeof(float)) == 0);
}

void SidecarImage::Write(const std::string& path, const VectorRows& rows, std::size_t slots, std::size_t deleted,
                         const std::function<void(const Writer&)>& write_graph) {
    // Cooperating writers take turns on the lock file, so none removes or renames
    // another's temporary file; the temporary file never follows what it finds.
    const FileLock lock(path + ".lock", "DenseIndex::Save: could not lock the sidecar");
    // Declared after the lock and so destroyed before it: the temporary file is dealt with while
    // other writers are still kept out.
    TemporaryFile temporary(path + ".tmp", "DenseIndex::Save: usearch serialisation failed");
    const Writer write = [&temporary](const void* data, std::size_t length) { return temporary.Write(data, length); };
    const auto prefix = MatrixPrefix(slots, rows.dimensions());
    bool written = write(prefix.data(), prefix.size());
    // Deleted slots are written too, because the reader pairs row n with node n. The loop ends at
    // the first write that fails.
    for (std::size_t slot = 0; slot < slots && written; ++slot) {
        written = write(rows.Row(slot), rows.dimensions() * sizeof(float));
    }
    const auto head = DenseHead(slots - deleted, deleted, rows.dimensions());
    written = written && write(head.data(), head.size());
    if (written) {
        // When a write has failed, the exception from write_graph is only its consequence, so it
        // is dropped in favour of the file error reported below. Without a write error, the
        // graph's own failure passes on unchanged.
        try {
            write_graph(write);
        } catch (const std::runtime_error&) {
            if (temporary.WriteError() == 0) {
                throw;
            }
            written = false;
        }
    }
    if (!written) {
        throw std::runtime_error("DenseIndex::Save: usearch serialisation failed: " +
                                 DescribeFileError(temporary.WriteError(), "writing", temporary.path()));
    }
    // Reached only when everything was written, so a failure before this point throws without
    // replacing the file at path.
    temporary.CommitAs(path, "DenseIndex::Save: could not move sidecar into place");
}

void SidecarImage::AppendGraphHead(const std::vector<std::int16_t>& levels, std::uint32_t entry,
                                   std::vector<char>& out) {
    // An empty graph has no maximum to dereference, so its top level is written as 0. For other
    // graphs, entry must be a node of the top level, or CheckGraph refuses the result.
    const std::int16_t top = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
    Append<std::uint64_t>(out, levels.size());
    Append<std::uint64_t>(out, 16);  // HnswGraph::kConnectivity
    Append<std::uint64_t>(out, 32);  // HnswGraph::kConnectivityBase
    Append<std::uint64_t>(out, levels.empty() ? 0 : static_cast<std::uint64_t>(top));
    Append<std::uint64_t>(out, entry);
    for (const std::int16_t level : levels) {
        Append<Level>(out, level);
    }
}

void SidecarImage::AppendNode(std::uint64_t key, const std::vector<std::vector<std::uint32_t>>& lists,
                              std::vector<char>& out) {
    Append<Key>(out, key);
    // Expects one list per level, base level first, and at least one: three lists make a node of
    // level 2. The level must equal the one AppendGraphHead wrote for this slot, and nodes must
    // follow in slot order.
    Append<Level>(out, static_cast<Level>(lists.size() - 1));
    for (std::size_t level = 0; level < lists.size(); ++level) {
        const std::size_t room = level == 0 ? 32 : 16;
        Append<NeighbourCount>(out, static_cast<NeighbourCount>(lists[level].size()));
        const std::size_t at = out.size();
        // A list may not be longer than room, as only that much space is added. Five neighbours on
        // the base level give the count 5, 20 bytes of slots and 108 zero bytes, which keeps the
        // fixed size NodeBytes computes.
        out.resize(at + room * sizeof(Slot), 0);
        if (!lists[level].empty()) {  // an empty list's data() may be null, which memcpy must not get
            std::memcpy(out.data() + at, lists[level].data(), lists[level].size() * sizeof(Slot));
        }
    }
}

}  // namespace retrieval_engine::detail
