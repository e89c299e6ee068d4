#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace retrieval_engine::detail {

/// A sidecar file read into memory whose every byte the graph library will look at
/// has been checked, so that loading and searching it cannot read out of bounds.
///
/// The file is the library's dense serialization: a u32 row count and a u32 row width,
/// the stored vectors, the 64-byte dense header, then the graph (a 40-byte header,
/// one i16 level per node, then each node: u64 key, i16 level, and per level a u32
/// neighbour count followed by room for that level's u32 neighbour slots).
///
/// `Read` accepts only what this engine writes: cosine metric, 32-bit float scalars,
/// 64-bit keys, 32-bit slots, one vector per key, no deleted entries, the expected
/// dimensionality and connectivity, finite vectors, unique keys, every level and
/// neighbour slot in range, and nothing after the last node.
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

    /// Reads and checks the file at `path`; throws Defect when it does not hold up.
    static SidecarImage Read(const std::string& path, const Shape& expected);

    /// Checks `bytes` as if they had been read from a file; throws Defect.
    static SidecarImage FromBytes(std::vector<char> bytes, const Shape& expected);

    /// Number of vectors (and keys) the image holds.
    std::size_t Size() const noexcept { return keys_.size(); }

    /// True when the image holds `key` with exactly these vector bytes.
    bool Holds(std::uint64_t key, const std::vector<float>& vector) const;

    /// The file's bytes, for the library's loader.
    const std::vector<char>& Bytes() const noexcept { return bytes_; }

private:
    SidecarImage(std::vector<char> bytes, std::size_t row_bytes);

    void Check(const Shape& expected);

    std::vector<char> bytes_;
    std::size_t row_bytes_;
    /// (key, slot), sorted by key.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
};

}  // namespace retrieval_engine::detail
