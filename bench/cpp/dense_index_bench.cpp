// DenseIndex on its own: insertion throughput, search QPS and recall@10 against an
// exact brute-force cosine search, loading the saved index against rebuilding it,
// and the two mechanisms its search is built from, each against the alternative on
// the same graph:
//  - the engine's walk of the graph against the library's own search
//    (`index_gt::search`, given the same 16-bit metric and prefetch, and the same
//    final measurement of its candidates);
//  - the 16-bit unit table against walking the graph over the float vectors.
//
//   dense_index_bench [--n 100000] [--dim 384] [--queries 500] [--recall-queries 200]
//                     [--clusters 300] [--seed 42] [--sidecar /tmp/dense_index_bench.usearch]
//
// Prints one `name=value` line per figure; `python -m bench` parses them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <usearch/index.hpp>
#include <usearch/index_plugins.hpp>

#include "index/dense_index.hpp"
#include "index/hnsw_graph.hpp"
#include "index/sidecar_image.hpp"
#include "index/unit_vector_table.hpp"

namespace {

using retrieval_engine::detail::CosineKernel;
using retrieval_engine::detail::DenseIndex;
using retrieval_engine::detail::GraphAdmission;
using retrieval_engine::detail::GraphMetric;
using retrieval_engine::detail::HnswGraph;
using retrieval_engine::detail::SidecarImage;
using retrieval_engine::detail::UnitVectorTable;
using Clock = std::chrono::steady_clock;
namespace us = unum::usearch;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
    std::size_t n = 100000;
    std::size_t dim = 384;
    std::size_t queries = 500;
    std::size_t recall_queries = 200;
    std::size_t clusters = 300;
    unsigned long seed = 42;
    std::string sidecar = "/tmp/dense_index_bench.usearch";
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--n") o.n = std::strtoull(value, nullptr, 10);
        else if (flag == "--dim") o.dim = std::strtoull(value, nullptr, 10);
        else if (flag == "--queries") o.queries = std::strtoull(value, nullptr, 10);
        else if (flag == "--recall-queries") o.recall_queries = std::strtoull(value, nullptr, 10);
        else if (flag == "--clusters") o.clusters = std::strtoull(value, nullptr, 10);
        else if (flag == "--seed") o.seed = std::strtoul(value, nullptr, 10);
        else if (flag == "--sidecar") o.sidecar = value;
        else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Points scattered around random cluster centres, so that near neighbours exist.
std::vector<std::vector<float>> Clustered(std::size_t count, const std::vector<std::vector<float>>& centres,
                                          std::mt19937_64& rng) {
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::vector<std::vector<float>> out(count);
    for (auto& v : out) {
        const auto& c = centres[pick(rng)];
        v.resize(c.size());
        for (std::size_t d = 0; d < c.size(); ++d) v[d] = c[d] + noise(rng);
    }
    return out;
}

std::vector<float> Normalized(const std::vector<float>& v) {
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    norm = std::sqrt(norm);
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = norm > 0 ? float(v[i] / norm) : 0.0f;
    return out;
}

double Median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

/// The saved graph read back twice: into an HnswGraph (walked over the float rows)
/// and into the library's own graph type (searched by `index_gt::search`), with the
/// rows and the 16-bit table both measure by.
struct Alternatives {
    Alternatives(const std::string& sidecar, std::size_t dim) : image(Read(sidecar, dim)), table(dim) {
        table.Reserve(image.Size());
        for (std::size_t slot = 0; slot < image.Size(); ++slot) {
            table.Set(slot, image.rows().Row(slot));
        }
        graph.Load(image.graph(), 1, "bench");
        std::size_t offset = 0;
        const auto& bytes = image.graph();
        const auto read = [&](void* out, std::size_t length) {
            std::memcpy(out, bytes.data() + offset, length);
            offset += length;
            return true;
        };
        auto made = Library::make(us::index_config_t(HnswGraph::kConnectivity, HnswGraph::kConnectivityBase));
        library = std::move(made.index);
        if (!library.load_from_stream(read)) {
            std::fprintf(stderr, "library load failed\n");
            std::exit(1);
        }
        library.reserve(us::index_limits_t(library.size(), 1));
    }
    static SidecarImage Read(const std::string& path, std::size_t dim) {
        SidecarImage::Shape shape;
        shape.dimensions = dim;
        shape.connectivity = HnswGraph::kConnectivity;
        shape.connectivity_base = HnswGraph::kConnectivityBase;
        return SidecarImage::Read(path, shape);
    }

    /// The graph walked over the float rows, measured by the kernel: no table.
    std::size_t RowsSearch(const std::vector<float>& query, std::size_t k) const {
        GraphMetric metric;
        metric.rows = &image.rows();
        metric.kernel = &kernel;
        graph.Search(query.data(), k, DenseIndex::kExpansionSearch, metric, GraphAdmission{}, 0, found);
        return std::min(k, found.size());
    }

    /// The library's search over the same graph with the 16-bit metric and prefetch,
    /// then the engine's final measurement of every candidate it keeps.
    std::size_t LibrarySearch(const std::vector<float>& query, std::size_t k) const {
        std::vector<float> unit;
        table.UnitQuery(query.data(), unit);
        const auto metric = [&](const auto& first, const auto& second) {
            if constexpr (std::is_same_v<std::decay_t<decltype(first)>, const float*>) {
                return table.Distance(first, get_slot(second));
            } else {
                return table.Distance(get_slot(first), get_slot(second));
            }
        };
        const auto prefetch = [&](auto begin, auto end) {
            for (; begin != end; ++begin) table.Prefetch(get_slot(begin));
        };
        us::index_search_config_t config;
        config.expansion = DenseIndex::kExpansionSearch;
        const float* value = unit.data();
        const auto result = library.search(value, std::max(k, config.expansion), metric, config,
                                           us::dummy_predicate_t{}, prefetch);
        std::vector<std::pair<float, std::uint64_t>> hits;
        for (std::size_t i = 0; i < result.size(); ++i) {
            const auto slot = static_cast<std::size_t>(result[i].member.slot);
            hits.emplace_back(kernel(image.rows().Row(slot), query.data(), query.size()), image.keys()[slot]);
        }
        std::partial_sort(hits.begin(), hits.begin() + std::min(k, hits.size()), hits.end());
        return std::min(k, hits.size());
    }

    using Library = us::index_gt<float, std::uint64_t, std::uint32_t>;
    SidecarImage image;
    UnitVectorTable table;
    CosineKernel kernel = CosineKernel::Best();
    HnswGraph graph;
    Library library;
    mutable std::vector<HnswGraph::Candidate> found;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    const std::size_t k = 10;
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(o.clusters, std::vector<float>(o.dim));
    for (auto& c : centres)
        for (auto& x : c) x = unit(rng);
    const auto data = Clustered(o.n, centres, rng);
    const auto queries = Clustered(o.queries, centres, rng);

    // Insertion, one vector at a time, as the engine does for single documents.
    DenseIndex index(o.dim);
    auto start = Clock::now();
    for (std::size_t i = 0; i < data.size(); ++i) index.Add(i + 1, data[i]);
    const double insert_s = SecondsSince(start);
    std::printf("n=%zu\ndim=%zu\nqueries=%zu\n", o.n, o.dim, o.queries);
    std::printf("insert_seconds=%.6f\ninsert_per_s=%.1f\n", insert_s, o.n / insert_s);

    start = Clock::now();
    index.Save(o.sidecar);
    std::printf("save_seconds=%.6f\n", SecondsSince(start));
    DenseIndex loaded(o.dim);
    start = Clock::now();
    loaded.Load(o.sidecar);
    const double load_s = SecondsSince(start);
    std::printf("load_seconds=%.6f\nrebuild_seconds=%.6f\n", load_s, insert_s);

    const Alternatives alternatives(o.sidecar, o.dim);
    // Interleaved passes over all queries; the median pass counts.
    std::vector<double> engine_s, rows_s, library_s;
    std::size_t sink = 0;
    for (int pass = 0; pass < 5; ++pass) {
        start = Clock::now();
        for (const auto& q : queries) sink += loaded.Search(q, k).size();
        engine_s.push_back(SecondsSince(start));
        start = Clock::now();
        for (const auto& q : queries) sink += alternatives.LibrarySearch(q, k);
        library_s.push_back(SecondsSince(start));
        start = Clock::now();
        for (const auto& q : queries) sink += alternatives.RowsSearch(q, k);
        rows_s.push_back(SecondsSince(start));
    }
    const double engine = Median(engine_s), library = Median(library_s), rows = Median(rows_s);
    std::printf("search_qps=%.1f\nlibrary_search_qps=%.1f\nrows_search_qps=%.1f\n", o.queries / engine,
                o.queries / library, o.queries / rows);

    // Recall@10 against exact cosine neighbours.
    std::vector<std::vector<float>> unit_data(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) unit_data[i] = Normalized(data[i]);
    const std::size_t rq = std::min(o.recall_queries, queries.size());
    std::size_t hits = 0;
    for (std::size_t qi = 0; qi < rq; ++qi) {
        const auto q = Normalized(queries[qi]);
        std::vector<std::pair<float, std::size_t>> scored(unit_data.size());
        for (std::size_t i = 0; i < unit_data.size(); ++i) {
            float dot = 0;
            const float* a = unit_data[i].data();
            for (std::size_t d = 0; d < o.dim; ++d) dot += a[d] * q[d];
            scored[i] = {-dot, i + 1};
        }
        std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
        const auto found = loaded.Search(queries[qi], k);
        for (std::size_t j = 0; j < k; ++j)
            for (const auto& h : found)
                if (h.first == scored[j].second) ++hits;
    }
    std::printf("recall_at_10=%.4f\nsink=%zu\n", double(hits) / double(rq * k), sink);
    std::remove(o.sidecar.c_str());
    return 0;
}
