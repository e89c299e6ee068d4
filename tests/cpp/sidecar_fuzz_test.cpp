// Damaged index sidecars: bytes flipped, cut off, swapped, overwritten, or another
// database's sidecar of the same size. Each trial opens the engine in a child
// process, so a crash fails the trial instead of the test run; the child checks
// every dense hit against an exact search over the stored vectors, then ingests
// into the index it ended up with and searches again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using testing::DescribeStatus;
using testing::RunInChild;
using testing::TempDir;

constexpr std::size_t kDim = 16;
// Must stay a multiple of 200, the batch size in Corpus, whose inner loop does not stop at kChunks
// by itself. It must also be at least kK for the exact search.
constexpr std::size_t kChunks = 600;
constexpr std::size_t kK = 10;

#if defined(__SANITIZE_ADDRESS__)
// Round counts are multiples of the nine damage kinds, so each kind gets equal turns: 10 under the
// address sanitizer and 30 otherwise. The __has_feature test is nested because a compiler without
// that macro could not parse it in the same condition.
constexpr int kRounds = 90;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kRounds = 90;
#else
constexpr int kRounds = 270;
#endif
#else
constexpr int kRounds = 270;
#endif

// Child exit codes.
constexpr int kRebuilt = 0;
// Nonzero, yet a success like kRebuilt: both mean that every check passed and differ only in where
// the index came from. The codes from kUnknownHit on are failures.
constexpr int kAdopted = 1;
constexpr int kUnknownHit = 3;
constexpr int kWrongDistance = 4;
constexpr int kBadOrder = 5;
constexpr int kLowRecall = 6;
constexpr int kIngestLost = 7;

// The generator is taken by reference so that successive calls continue one sequence; a copy would
// return the same vector each time.
std::vector<float> RandomVector(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

// Works in double to serve as the reference for the engine's float scores. Neither vector may be
// all zeros, since the division would then give NaN.
double CosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return 1.0 - dot / std::sqrt(na * nb);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation matters when a shorter sidecar replaces a longer one, as old bytes would otherwise
// remain at the end. The stream closes on return, so the data is written out before the child
// opens the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A database of kChunks random vectors (one chunk per document "d<i>") and its sidecar.
struct Corpus {
    // The engine is local and closes when the constructor ends, so the files can be read and
    // copied afterwards. The fixed seed makes the vectors repeatable.
    Corpus(const std::string& db_path, unsigned seed) {
        std::mt19937 rng(seed);
        RetrievalEngine engine(db_path, kDim);
        for (std::size_t start = 0; start < kChunks; start += 200) {
            std::vector<DocumentInput> batch;
            for (std::size_t i = start; i < start + 200; ++i) {
                vectors.push_back(RandomVector(rng));
                DocumentInput document;
                document.document_id = "d" + std::to_string(i);
                DocumentChunkInput chunk;
                chunk.text = "chunk " + std::to_string(i);
                chunk.embedding = vectors.back();
                document.chunks.push_back(chunk);
                batch.push_back(document);
            }
            engine.add_documents(batch);
        }
    }
    // Entry i is the embedding of document "d<i>", which is how a hit's id leads back to its exact
    // vector.
    std::vector<std::vector<float>> vectors;
};

/// Opens the engine on a damaged sidecar and checks its dense answers; the exit code
/// says how it went.
int OpenAndCheck(const std::string& db_path, const Corpus& corpus, const std::vector<std::vector<float>>& queries) {
    RetrievalEngine engine(db_path, kDim);
    double recall = 0.0;
    for (const auto& query : queries) {
        const auto hits = engine.search_dense(query, kK);
        std::vector<std::pair<double, std::size_t>> exact;
        for (std::size_t i = 0; i < corpus.vectors.size(); ++i) {
            // With the distance first in the pair, sorting puts the nearest first and settles
            // equal distances by index.
            exact.emplace_back(CosineDistance(query, corpus.vectors[i]), i);
        }
        std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
        std::vector<std::size_t> seen;
        float previous = -1.0f;
        for (const auto& hit : hits) {
            const std::size_t index = std::stoul(hit.document_id.substr(1));
            // The range check has to come before the distance check, which uses index to read
            // corpus.vectors.
            if (hit.document_id[0] != 'd' || index >= corpus.vectors.size() || hit.chunk_index != 0) {
                return kUnknownHit;
            }
            // The tolerance covers the gap between the engine's float score and the double
            // reference; a score computed from a damaged vector should exceed it.
            if (std::abs(hit.score - CosineDistance(query, corpus.vectors[index])) > 1e-4) {
                return kWrongDistance;
            }
            // Equal distances are allowed, falling ones and repeated documents are not. Starting
            // previous at -1 lets the first hit pass, as cosine distance does not go below 0
            // beyond rounding.
            if (hit.score < previous || std::count(seen.begin(), seen.end(), index) != 0) {
                return kBadOrder;
            }
            previous = hit.score;
            seen.push_back(index);
        }
        // Counts how many of the ten true neighbours were returned, so a short or empty hit list
        // lowers recall without a check of its own.
        for (std::size_t i = 0; i < kK; ++i) {
            recall += std::count(seen.begin(), seen.end(), exact[i].second) != 0 ? 1.0 : 0.0;
        }
    }
    // The index is approximate, so a few misses are accepted. With eight queries of ten neighbours
    // each, at least 72 of the 80 must be found.
    if (recall / double(queries.size() * kK) < 0.9) {
        return kLowRecall;
    }
    // Ingesting into whatever index was adopted or rebuilt, then finding the new chunk.
    std::vector<float> fresh(kDim, 0.0f);
    // Any nonzero values would do, but an all-zero vector has no direction and so no cosine
    // distance to itself.
    fresh[3] = 1.0f;
    fresh[7] = -2.0f;
    DocumentInput document;
    document.document_id = "fresh";
    DocumentChunkInput chunk;
    chunk.text = "fresh chunk";
    chunk.embedding = fresh;
    document.chunks.push_back(chunk);
    engine.add_documents({document});
    const auto hits = engine.search_dense(fresh, 1);
    if (hits.size() != 1 || hits[0].document_id != "fresh" || std::abs(hits[0].score) > 1e-5) {
        return kIngestLost;
    }
    return engine.loaded_index_from_sidecar() ? kAdopted : kRebuilt;
}

// The test casts round % 9 to this type, so the values must stay consecutive from 0, and a new
// kind needs that 9 and the round counts changed with it.
enum class Damage { kFlipAnywhere, kFlipVectors, kFlipHeader, kFlipGraph, kTruncate, kSwapRanges, kOnes, kForeign, kAppend };

// The names also serve as keys of the outcome table, so two kinds with the same name would be
// counted together.
const char* Name(Damage damage) {
    switch (damage) {
        case Damage::kFlipAnywhere: return "flip anywhere";
        case Damage::kFlipVectors: return "flip in the vectors";
        case Damage::kFlipHeader: return "flip in the header";
        case Damage::kFlipGraph: return "flip in the graph";
        case Damage::kTruncate: return "truncate";
        case Damage::kSwapRanges: return "swap two ranges";
        case Damage::kOnes: return "64 bytes of 0xFF";
        case Damage::kForeign: return "another database's sidecar, then flips";
        case Damage::kAppend: return "append bytes";
    }
    return "?";
}

TEST(SidecarFuzz, DamagedSidecarsNeverCrashOrGiveWrongHits) {
    TempDir dir;
    const std::string pristine_db = dir.file("pristine.db");
    const Corpus corpus(pristine_db, 7);
    // Trials copy only the main database file. If a write-ahead log still existed, rows held in it
    // would be missing from each copy.
    ASSERT_FALSE(std::filesystem::exists(pristine_db + "-wal"));
    const std::string valid = ReadBytes(pristine_db + ".usearch");
    const std::string foreign_db = dir.file("foreign.db");
    const Corpus foreign_corpus(foreign_db, 8);
    const std::string foreign = ReadBytes(foreign_db + ".usearch");
    // Equal sizes mean that a foreign sidecar cannot be told apart by length, so rejecting it has
    // to depend on its contents.
    ASSERT_EQ(foreign.size(), valid.size());

    // Offsets that aim the damage: the vectors end at 8 + 600 * 16 * 4 = 38408, the header takes
    // the next 64 bytes, and the graph runs to the end. A change to the sidecar layout must be
    // followed here, or the flips hit another part than their name says.
    const std::size_t vectors_end = 8 + kChunks * kDim * sizeof(float);
    const std::size_t header_end = vectors_end + 64;
    // A fixed seed makes failures repeatable, but all rounds draw from this one generator.
    // Skipping or reordering rounds changes the damage in those that follow.
    std::mt19937 rng(20261217);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 6; ++i) {
        queries.push_back(RandomVector(rng));
    }
    // Stored vectors as queries cover exact matches at distance 0, here one from the first batch
    // and the very last chunk.
    queries.push_back(corpus.vectors[17]);
    queries.push_back(corpus.vectors[kChunks - 1]);

    // Draws from lo up to but not including hi, so hi must be greater than lo. The distribution
    // itself includes its upper end, hence the hi - 1.
    const auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi - 1)(rng);
    };
    const auto flip = [&](std::string& bytes, std::size_t lo, std::size_t hi) {
        const std::size_t flips = pick(1, 9);
        for (std::size_t i = 0; i < flips; ++i) {
            // The mask runs from 1 to 255 and is never 0, so each flip changes its byte. Two flips
            // can still hit one position with the same mask and cancel out, so the result may
            // equal the original.
            bytes[pick(lo, hi)] ^= static_cast<char>(pick(1, 256));
        }
    };

    std::map<std::string, std::map<std::string, int>> outcomes;
    const std::string db = dir.file("trial.db");
    for (int round = 0; round < kRounds; ++round) {
        const auto damage = static_cast<Damage>(round % 9);
        std::string bytes = damage == Damage::kForeign ? foreign : valid;
        switch (damage) {
            case Damage::kFlipAnywhere: flip(bytes, 0, bytes.size()); break;
            case Damage::kFlipVectors: flip(bytes, 0, vectors_end); break;
            case Damage::kFlipHeader: flip(bytes, vectors_end, header_end); break;
            case Damage::kFlipGraph: flip(bytes, header_end, bytes.size()); break;
            // The new length is at most size - 1, so at least one byte is lost, and it can be 0,
            // which leaves an empty file.
            case Damage::kTruncate: bytes.resize(pick(0, bytes.size())); break;
            case Damage::kSwapRanges: {
                const std::size_t length = pick(1, 65);
                const std::size_t a = pick(0, bytes.size() - length);
                const std::size_t b = pick(0, bytes.size() - length);
                // If a equals b the condition fails at once and nothing changes. Ranges may
                // overlap, since bytes are swapped one pair at a time and stay in bounds.
                for (std::size_t i = 0; i < length && a + i != b + i; ++i) {
                    std::swap(bytes[a + i], bytes[b + i]);
                }
                break;
            }
            case Damage::kOnes: std::fill_n(bytes.begin() + pick(0, bytes.size() - 64), 64, '\xff'); break;
            case Damage::kForeign:
                // This kind comes up at rounds 7, 16, 25 and so on, alternating odd and even. Half
                // of its trials therefore use the foreign sidecar intact, with nothing wrong but
                // its owner.
                if (round % 2 == 1) {
                    flip(bytes, 0, bytes.size());
                }
                break;
            case Damage::kAppend: bytes += std::string(pick(1, 200), static_cast<char>(pick(0, 256))); break;
        }
        // A fresh copy is needed each round because the previous child added "fresh" to the
        // database.
        std::filesystem::copy_file(pristine_db, db, std::filesystem::copy_options::overwrite_existing);
        WriteBytes(db + ".usearch", bytes);

        // The child works on its own copy of memory, so its exit status is all that comes back.
        const int status = RunInChild([&] { return OpenAndCheck(db, corpus, queries); });
        // WEXITSTATUS has a meaning only for a process that exited normally, so WIFEXITED must be
        // tested first; a crash by signal fails there.
        const bool clean = WIFEXITED(status) && (WEXITSTATUS(status) == kRebuilt || WEXITSTATUS(status) == kAdopted);
        ASSERT_TRUE(clean) << "round " << round << " (" << Name(damage) << "): " << DescribeStatus(status);
        const bool adopted = WEXITSTATUS(status) == kAdopted;
        ++outcomes[Name(damage)][adopted ? "adopted" : "rebuilt"];
        // Vectors that differ from the stored ones must never be adopted.
        if (damage == Damage::kForeign || (damage == Damage::kFlipVectors && bytes != valid)) {
            EXPECT_FALSE(adopted) << "round " << round << " (" << Name(damage) << ")";
        }
        // A log left by this round's child could be applied to the next copy of the database.
        // Removing a file that does not exist is not an error here.
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
    }
    for (const auto& [damage, counts] : outcomes) {
        // An outcome that never occurred has no entry, and at() would throw for it, so count() is
        // asked first and 0 is printed.
        std::printf("%-40s adopted %3d  rebuilt %3d\n", damage.c_str(), counts.count("adopted") ? counts.at("adopted") : 0,
                    counts.count("rebuilt") ? counts.at("rebuilt") : 0);
    }
}

}  // namespace
}  // namespace retrieval_engine
