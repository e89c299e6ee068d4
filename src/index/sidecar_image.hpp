#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/vector_rows.hpp"

namespace retrieval_engine::detail {

/// The sidecar file, read and checked, and the pieces a writer emits.
///
/// The file is the graph library's dense-index serialization, byte for byte (the
/// library's own `index_dense_gt::save` writes the same and `restore` reads ours):
///
///     u32 rows, u32 row bytes             the vectors' shape
///     rows x row bytes                    each node's vector (f32), in slot order,
///                                         deleted nodes included
///     64-byte dense header                magic "usearch", format version (3 u16),
///                                         metric, scalar, key and slot kinds (4 u8),
///                                         present and deleted counts and the
///                                         dimensionality (3 u64), several vectors
///                                         per key (u8), zero padding
///     graph header, 5 u64                 nodes, connectivity, base connectivity,
///                                         top level, entry node
///     nodes x i16                         each node's level
///     each node                           u64 key (all ones for a deleted node),
///                                         i16 level, then for each level from 0 up:
///                                         u32 neighbour count and room for the
///                                         level's neighbour slots (u32; base level
///                                         32, upper levels 16), unused room zero
///
/// `Read` accepts only what this engine writes: cosine metric, 32-bit float
/// scalars, 64-bit keys, 32-bit slots, one vector per key, as many deleted nodes as
/// the header counts, the expected dimensionality and connectivity, finite vectors,
/// unique keys, every level and neighbour slot in range, and nothing after the last
/// node. Everything the graph library will read is checked before it reads it.
class SidecarImage {
public:
    /// What the sidecar must describe.
    struct Shape {
        std::size_t dimensions = 0;
        std::size_t connectivity = 0;
        std::size_t connectivity_base = 0;
    };

    /// Why a file was refused.
    enum class DefectKind {
        kUnreadable,          ///< missing, not a regular file, too short, or no index header where one belongs
        kOtherDimensionality, ///< a well-formed header of another dimensionality
        kMalformed,           ///< anything else that does not hold up
    };

    class Defect : public std::runtime_error {
    public:
        Defect(DefectKind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
        DefectKind kind() const noexcept { return kind_; }

    private:
        DefectKind kind_;
    };

    static constexpr std::size_t kMatrixPrefixBytes = 2 * sizeof(std::uint32_t);
    static constexpr std::size_t kDenseHeadBytes = 64;
    static constexpr std::size_t kGraphHeadBytes = 5 * sizeof(std::uint64_t);

    /// Reads and checks the file at `path`: the header first, so that a file of
    /// another shape is refused before its vectors are read; the vectors straight
    /// into rows the index can adopt. Throws Defect when it does not hold up.
    static SidecarImage Read(const std::string& path, const Shape& expected);

    /// Number of live vectors (and keys) the image holds.
    std::size_t Size() const noexcept { return sorted_keys_.size(); }

    /// True when the image holds `key` with exactly these vector bytes.
    bool Holds(std::uint64_t key, const std::vector<float>& vector) const;

    /// Where `key` stands among the live keys in ascending order, or `Size()` when the
    /// image does not hold it.
    std::size_t Position(std::uint64_t key) const;
    /// The live key at `position` (below `Size()`).
    std::uint64_t KeyAt(std::size_t position) const { return sorted_keys_[position].first; }
    /// True when the live key at `position` holds exactly these vector bytes.
    bool HoldsAt(std::size_t position, const std::vector<float>& vector) const;

    /// The key of each node, by slot; the free key (KeyMap::kNoKey) for a deleted one.
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }
    /// Each node's vector, by slot; the index takes them over when it loads the image,
    /// which then holds none (and `Holds` is false).
    VectorRows& rows() noexcept { return rows_; }
    const VectorRows& rows() const noexcept { return rows_; }
    /// The graph part, from its header to the last node, checked.
    const std::vector<char>& graph() const noexcept { return graph_; }

    /// Writes through `write(bytes, length)`, which returns false to stop.
    using Writer = std::function<bool(const void*, std::size_t)>;

    /// Writes a sidecar to `path` through "<path>.tmp" (created exclusively, never
    /// followed) and a rename, holding an advisory lock on "<path>.lock" so that
    /// writers in several processes take turns: the first `slots` rows of `rows`,
    /// the dense header for `deleted` of them deleted, then the graph part, which
    /// `write_graph` writes (throwing std::runtime_error on a failure of its own). A
    /// failure leaves an existing sidecar untouched and removes the partial file;
    /// std::runtime_error "DenseIndex::Save: ..." names the system's reason and the file.
    static void Write(const std::string& path, const VectorRows& rows, std::size_t slots, std::size_t deleted,
                      const std::function<void(const Writer&)>& write_graph);
    /// The graph header of a graph of `levels.size()` nodes, followed by their levels.
    static void AppendGraphHead(const std::vector<std::int16_t>& levels, std::uint32_t entry, std::vector<char>& out);
    /// A node: `key`, then `lists[0]` (base level), `lists[1]`, ... each with its
    /// count and its room.
    static void AppendNode(std::uint64_t key, const std::vector<std::vector<std::uint32_t>>& lists,
                           std::vector<char>& out);

private:
    explicit SidecarImage(std::size_t dimensions) : rows_(dimensions) {}

    void CheckGraph(const Shape& expected);

    VectorRows rows_;
    std::vector<std::uint64_t> keys_;
    std::vector<char> graph_;
    /// (key, slot) of the live nodes, sorted by key.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted_keys_;
    /// The deleted count the dense header states.
    std::uint64_t deleted_ = 0;
};

}  // namespace retrieval_engine::detail
