/*
 * Opens a model file, checks its two text lines and builds a mock embedder from them. Each line is
 * read and trimmed by the same helper, so a blank or absent line reaches the checks as an empty
 * string and fails there. The file supplies only a dimension to compare with the caller's; the
 * embedder itself gets nothing else from it.
 */
#include "embedding/load_text_embedder.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "embedding/mock_text_embedder.hpp"
#include "embedding/token_separators.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr const char* kMockHeader = "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1";
constexpr const char* kDimPrefix = "dim=";
constexpr const char* kOnnxSuffix = ".onnx";

// Narrows from both ends before copying once; a line of separators alone gives an empty string.
// The file is opened in binary mode, so this is also what removes the carriage return of a CRLF
// line ending.
std::string Trim(const std::string& line) {
    std::size_t first = 0;
    std::size_t last = line.size();
    while (first < last && IsTokenSeparator(static_cast<unsigned char>(line[first]))) {
        ++first;
    }
    while (last > first && IsTokenSeparator(static_cast<unsigned char>(line[last - 1]))) {
        --last;
    }
    return line.substr(first, last - first);
}

/// The next line up to a line feed, trimmed; empty at the end of the file.
std::string ReadTrimmedLine(std::ifstream& file) {
    std::string line;
    std::getline(file, line, '\n');
    return Trim(line);
}

// The size test must come first, since the subtraction would wrap for a text shorter than the
// suffix. The comparison is case-sensitive: "m.ONNX" does not match ".onnx".
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Parses a positive signed 64-bit base-10 integer that fills all of `text`
/// (leading blanks and a sign allowed, as strtoll takes them).
bool ParsePositiveDimension(const std::string& text, std::int64_t& value) {
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The end pointer shows how much was parsed: none for "abc", only a part for "12x". Comparing
    // it with the string's size also rejects text after an embedded null byte. `value` is left
    // untouched on failure.
    if (end == text.c_str() || errno == ERANGE || end != text.c_str() + text.size() || parsed <= 0) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

std::unique_ptr<TextEmbedder> LoadTextEmbedder(const std::string& path, std::size_t expected_dimension) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("load_embedding_model: cannot open model file '" + path +
                                 "' (no such file or not readable)");
    }
    // Tested after the open, so a missing ".onnx" path is reported as a file that cannot be
    // opened.
    if (EndsWith(path, kOnnxSuffix)) {
        throw std::runtime_error("load_embedding_model: '" + path +
                                 "' is an ONNX model, but this build has no ONNX Runtime backend (configure with "
                                 "-DRETRIEVAL_ENGINE_WITH_ONNX=ON)");
    }
    const std::string header = ReadTrimmedLine(file);
    if (header != kMockHeader) {
        throw std::runtime_error("load_embedding_model: unrecognized embedding-model format in '" + path +
                                 "' (first line: '" + header +
                                 "'). Expected a '.onnx' model or the mock-model header.");
    }
    const std::string dim_line = ReadTrimmedLine(file);
    // The 4 is the length of "dim=" and must change with it, here and in the substr below. A
    // shorter line simply compares unequal, and once this test passes substr(4) cannot throw.
    if (dim_line.compare(0, 4, kDimPrefix) != 0) {
        throw std::runtime_error("load_embedding_model: malformed mock model file '" + path +
                                 "': expected a 'dim=<n>' line, got '" + dim_line + "'");
    }
    const std::string rest = dim_line.substr(4);
    std::int64_t dimension = 0;
    if (!ParsePositiveDimension(rest, dimension)) {
        throw std::runtime_error("load_embedding_model: malformed mock model file '" + path + "': dim value '" +
                                 rest + "' is not a positive integer");
    }
    // The parsed value is known to be positive, so the cast to unsigned keeps it and the
    // comparison does not mix signs.
    if (static_cast<std::uint64_t>(dimension) != expected_dimension) {
        throw std::invalid_argument("load_embedding_model: model '" + path + "' produces " +
                                    std::to_string(dimension) + "-dimensional vectors, but the engine was constructed for " +
                                    std::to_string(expected_dimension) + " dimensions");
    }
    return std::make_unique<MockTextEmbedder>(expected_dimension);
}

}  // namespace retrieval_engine::detail
