// Opening a database with its sidecar: the engine's open, which checks the sidecar's
// structure and that it holds exactly the stored chunks before adopting it, against
// the same open steps with the count-only check (the library's unchecked load of the
// file, then comparing its size with the row count). Passes are interleaved; medians
// are printed with the check's parts measured on their own.
//
//   sidecar_open_bench --db <database with a current sidecar> --dim <d> [--passes 7]
//
// Prints one `name=value` line per figure; `python -m bench` parses them.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <usearch/index_dense.hpp>

#include "index/dense_index.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "store/chunk_repository.hpp"
#include "store/hardware_threads.hpp"
#include "store/read_connection_pool.hpp"
#include "store/sqlite_connection.hpp"

namespace {

using namespace retrieval_engine;
using namespace retrieval_engine::detail;
using Clock = std::chrono::steady_clock;
namespace us = unum::usearch;
/// The graph library's own dense index, which loads a sidecar without checking it.
using LibraryIndex = us::index_dense_gt<unsigned long, unsigned int>;

std::string ErrorText(us::error_t& error) {
    const char* text = error.release();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "sidecar_open_bench: %s\n", what.c_str());
    std::exit(1);
}

/// The engine's open with the count-only rule: the same connection, schema, pool and
/// index set-up, the library's own load of the file, and a size comparison.
double OpenCountOnly(const std::string& db_path, std::size_t dim) {
    const auto start = Clock::now();
    SqliteConnection connection(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ChunkRepository repository(connection.handle(), dim);
    ReadConnectionPool pool(db_path, connection.handle(), HardwareThreadCount());
    DenseIndex unused(dim);  // the engine's index as constructed, before the load replaces it
    const auto metric = us::metric_punned_t::builtin(dim, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    us::index_dense_config_t config(us::index_config_t(16, 32));
    auto made = LibraryIndex::make(metric, config);
    if (!made) {
        Fail("make: " + ErrorText(made.error));
    }
    LibraryIndex index = std::move(made.index);
    const std::string sidecar = db_path + ".usearch";
    if (std::filesystem::file_size(sidecar) < 64) {
        Fail("sidecar too short");
    }
    auto metadata = unum::usearch::index_dense_metadata_from_path(sidecar.c_str());
    if (!metadata) {
        Fail("metadata: " + ErrorText(metadata.error));
    }
    auto loaded = index.load(sidecar.c_str());
    if (!loaded) {
        Fail("load: " + ErrorText(loaded.error));
    }
    us::index_limits_t limits(std::max<std::size_t>(index.size(), 1), HardwareThreadCount());
    if (!index.try_reserve(limits)) {
        Fail("reserve");
    }
    if (index.size() != repository.chunk_count(connection.handle())) {
        Fail("the sidecar does not match the database");
    }
    return SecondsSince(start);
}

double OpenChecked(const std::string& db_path, std::size_t dim) {
    const auto start = Clock::now();
    RetrievalEngine engine(db_path, dim);
    const double seconds = SecondsSince(start);
    if (!engine.loaded_index_from_sidecar()) {
        Fail("the engine rebuilt instead of adopting the sidecar");
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path;
    std::size_t dim = 0;
    int passes = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--db") db_path = argv[i + 1];
        else if (flag == "--dim") dim = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--passes") passes = std::atoi(argv[i + 1]);
        else Fail("unknown flag " + flag);
    }
    if (db_path.empty() || dim == 0 || passes < 1) {
        Fail("usage: sidecar_open_bench --db <path> --dim <d> [--passes n]");
    }

    OpenChecked(db_path, dim);  // warm the page cache; also proves the sidecar is adopted
    std::vector<double> checked, count_only, read_and_structure, scan, identity, library_load;
    for (int pass = 0; pass < passes; ++pass) {
        checked.push_back(OpenChecked(db_path, dim));
        count_only.push_back(OpenCountOnly(db_path, dim));

        // The check's parts on their own.
        SqliteConnection connection(db_path, SQLITE_OPEN_READWRITE);
        ChunkRepository repository(connection.handle(), dim);
        DenseIndex index(dim);
        auto start = Clock::now();
        SidecarImage image = index.ReadSidecar(db_path + ".usearch");
        read_and_structure.push_back(SecondsSince(start));
        start = Clock::now();
        std::size_t rows = 0;
        repository.ForEachChunk(connection.handle(), [&](std::uint64_t, const std::vector<float>&) { ++rows; });
        scan.push_back(SecondsSince(start));
        start = Clock::now();
        bool matches = image.Size() == repository.chunk_count(connection.handle());
        repository.ForEachChunk(connection.handle(), [&](std::uint64_t id, const std::vector<float>& embedding) {
            matches = matches && image.Holds(id, embedding);
        });
        identity.push_back(SecondsSince(start));
        if (!matches) {
            Fail("identity check failed");
        }
        start = Clock::now();
        index.Load(std::move(image));
        library_load.push_back(SecondsSince(start));
    }
    std::printf("sidecar_bytes=%zu\n", static_cast<std::size_t>(std::filesystem::file_size(db_path + ".usearch")));
    std::printf("open_checked_seconds=%.6f\nopen_count_only_seconds=%.6f\n", Median(checked), Median(count_only));
    std::printf("read_and_structure_seconds=%.6f\nscan_seconds=%.6f\nidentity_seconds=%.6f\n"
                "load_from_image_seconds=%.6f\n",
                Median(read_and_structure), Median(scan), Median(identity), Median(library_load));
    return 0;
}
