// DenseIndex on its own: insertion throughput, search QPS and recall@10 against an
// exact brute-force cosine search, the cost of DenseIndex::Search over a direct
// search on the same graph, and loading the saved index against rebuilding it.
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
#include <random>
#include <string>
#include <vector>

#include "index/dense_index.hpp"

namespace {

using retrieval_engine::detail::DenseIndex;
using retrieval_engine::detail::UsearchIndex;
using Clock = std::chrono::steady_clock;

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

    // Insertion, one vector at a time, as the engine does.
    DenseIndex index(o.dim);
    auto start = Clock::now();
    for (std::size_t i = 0; i < data.size(); ++i) index.Add(i + 1, data[i]);
    const double insert_s = SecondsSince(start);
    std::printf("n=%zu\ndim=%zu\nqueries=%zu\n", o.n, o.dim, o.queries);
    std::printf("insert_seconds=%.6f\ninsert_per_s=%.1f\n", insert_s, o.n / insert_s);

    // A direct library index with the identical graph: saved and loaded back.
    start = Clock::now();
    index.Save(o.sidecar);
    std::printf("save_seconds=%.6f\n", SecondsSince(start));
    DenseIndex loaded(o.dim);
    start = Clock::now();
    loaded.Load(o.sidecar);
    const double load_s = SecondsSince(start);
    std::printf("load_seconds=%.6f\nrebuild_seconds=%.6f\n", load_s, insert_s);

    UsearchIndex direct = DenseIndex::MakeIndex(o.dim);
    if (!direct.load(o.sidecar.c_str())) {
        std::fprintf(stderr, "direct load failed\n");
        return 1;
    }
    unum::usearch::index_limits_t limits(direct.size());
    limits.threads_add = 1;
    limits.threads_search = 1;
    direct.reserve(limits);

    // Interleaved passes over all queries; the median pass counts.
    std::vector<double> wrapped_s, direct_s;
    std::size_t sink = 0;
    for (int pass = 0; pass < 5; ++pass) {
        start = Clock::now();
        for (const auto& q : queries) sink += index.Search(q, k).size();
        wrapped_s.push_back(SecondsSince(start));
        start = Clock::now();
        for (const auto& q : queries) {
            auto found = direct.search(q.data(), k, 0);
            sink += found.size();
        }
        direct_s.push_back(SecondsSince(start));
    }
    const double wrapped = Median(wrapped_s), bare = Median(direct_s);
    std::printf("search_qps=%.1f\ndirect_search_qps=%.1f\nsearch_over_direct=%.4f\n", o.queries / wrapped,
                o.queries / bare, wrapped / bare);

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
        const auto found = index.Search(queries[qi], k);
        for (std::size_t j = 0; j < k; ++j)
            for (const auto& h : found)
                if (h.first == scored[j].second) ++hits;
    }
    std::printf("recall_at_10=%.4f\nsink=%zu\n", double(hits) / double(rq * k), sink);
    std::remove(o.sidecar.c_str());
    return 0;
}
