#include "search/bm25_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "search/bm25_posting_cursor.hpp"

// The score arithmetic below must round exactly as FTS5's bm25() does: this file is
// built with floating-point contraction off and without reassociation.

namespace retrieval_engine::detail {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
/// Bounds are widened by this factor so that no rounding in a differently ordered
/// sum can make a bound fall below the exact score it bounds.
constexpr double kBoundSlack = 1.0 + 1e-9;

double Idf(std::int64_t rows, std::int64_t hits) {
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) {
        idf = 1e-6;
    }
    return idf;
}

/// One phrase's share of the score, exactly as bm25() computes it.
double TermScore(double idf, double frequency, double length, double average_length) {
    return idf * ((frequency * (kK1 + 1.0)) / (frequency + kK1 * (1 - kB + kB * length / average_length)));
}

/// Better first: higher score, then lower chunk id.
struct Candidate {
    double score;
    std::uint32_t chunk_id;
};

bool Better(const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.chunk_id < b.chunk_id);
}

struct QueryTerm {
    std::uint32_t term_id;
    double idf;
    /// How many phrases name this term.
    double multiplicity;
    double bound;
    std::unique_ptr<Bm25PostingCursor> cursor;
    /// The term's frequency in the chunk being scored (0 when absent).
    std::uint32_t frequency;
};

}  // namespace

std::uint32_t Bm25Index::InternTerm(std::string_view term) {
    const auto [it, inserted] = terms_.try_emplace(std::string(term), static_cast<std::uint32_t>(postings_.size()));
    if (inserted) {
        postings_.emplace_back();
        document_frequency_.push_back(0);
    }
    return it->second;
}

std::optional<std::uint32_t> Bm25Index::FindTerm(std::string_view term) const {
    const auto it = terms_.find(std::string(term));
    if (it == terms_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Bm25Index::CanAdd(std::uint32_t chunk_id) const noexcept {
    return chunk_id >= next_chunk_ && chunk_id != Bm25PostingCursor::kExhausted;
}

void Bm25Index::Add(std::uint32_t chunk_id, std::uint32_t length, std::vector<std::uint32_t>& term_ids) {
    std::sort(term_ids.begin(), term_ids.end());
    for (std::size_t i = 0; i < term_ids.size();) {
        std::size_t j = i;
        while (j < term_ids.size() && term_ids[j] == term_ids[i]) {
            ++j;
        }
        postings_[term_ids[i]].Append(chunk_id, static_cast<std::uint32_t>(j - i), length);
        ++document_frequency_[term_ids[i]];
        i = j;
    }
    if (lengths_.size() <= chunk_id) {
        lengths_.resize(static_cast<std::size_t>(chunk_id) + 1, 0);
        live_.resize(static_cast<std::size_t>(chunk_id) + 1, 0);
    }
    lengths_[chunk_id] = length;
    live_[chunk_id] = 1;
    ++row_count_;
    token_count_ += length;
    next_chunk_ = static_cast<std::uint64_t>(chunk_id) + 1;
}

bool Bm25Index::Remove(std::uint32_t chunk_id, std::vector<std::uint32_t>& term_ids) {
    if (!IsLive(chunk_id)) {
        return false;
    }
    std::sort(term_ids.begin(), term_ids.end());
    term_ids.erase(std::unique(term_ids.begin(), term_ids.end()), term_ids.end());
    for (const std::uint32_t term : term_ids) {
        --document_frequency_[term];
    }
    live_[chunk_id] = 0;
    --row_count_;
    token_count_ -= lengths_[chunk_id];
    return true;
}

bool Bm25Index::IsLive(std::uint32_t chunk_id) const noexcept {
    return chunk_id < live_.size() && live_[chunk_id] != 0;
}

std::vector<Bm25Index::Hit> Bm25Index::TopK(const std::vector<std::optional<std::uint32_t>>& phrases,
                                            std::size_t k) const {
    std::vector<Hit> hits;
    if (k == 0 || row_count_ == 0) {
        return hits;
    }
    const double average_length = static_cast<double>(token_count_) / static_cast<double>(row_count_);

    // The distinct terms that some live chunk holds, each once however many phrases
    // name it, and for each phrase its term's slot.
    std::vector<QueryTerm> terms;
    std::unordered_map<std::uint32_t, std::size_t> term_of_id;
    for (const auto& phrase : phrases) {
        if (!phrase || document_frequency_[*phrase] == 0) {
            continue;
        }
        const auto [found, added] = term_of_id.try_emplace(*phrase, terms.size());
        if (added) {
            QueryTerm term{*phrase, Idf(row_count_, document_frequency_[*phrase]), 0.0, 0.0,
                           std::make_unique<Bm25PostingCursor>(postings_[*phrase]), 0};
            terms.push_back(std::move(term));
        }
        terms[found->second].multiplicity += 1.0;
    }
    if (terms.empty()) {
        return hits;
    }
    for (QueryTerm& term : terms) {
        const Bm25PostingList& list = postings_[term.term_id];
        term.bound = term.multiplicity *
                     TermScore(term.idf, static_cast<double>(list.max_frequency()),
                               static_cast<double>(list.min_length()), average_length) *
                     kBoundSlack;
    }
    // Ascending bound; prefix[i] bounds the score of a chunk holding only terms 0..i.
    std::sort(terms.begin(), terms.end(), [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
    std::vector<double> prefix(terms.size());
    double running = 0.0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        running += terms[i].bound;
        prefix[i] = running * kBoundSlack;
        term_of_id[terms[i].term_id] = i;
    }
    std::vector<int> phrase_slot(phrases.size(), -1);
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        if (phrases[p]) {
            const auto slot = term_of_id.find(*phrases[p]);
            if (slot != term_of_id.end()) {
                phrase_slot[p] = static_cast<int>(slot->second);
            }
        }
    }

    std::vector<Candidate> heap;  // the worst of the best k on top
    heap.reserve(std::min<std::size_t>(k, 1024));
    double threshold = -1.0;      // the k-th score once k chunks are held
    std::size_t first_essential = 0;
    const auto exhausted = Bm25PostingCursor::kExhausted;

    while (first_essential < terms.size()) {
        std::uint32_t chunk = exhausted;
        for (std::size_t i = first_essential; i < terms.size(); ++i) {
            chunk = std::min(chunk, terms[i].cursor->chunk());
        }
        if (chunk == exhausted) {
            break;
        }
        double partial = 0.0;
        const double length = static_cast<double>(lengths_[chunk]);
        for (std::size_t i = first_essential; i < terms.size(); ++i) {
            QueryTerm& term = terms[i];
            term.frequency = 0;
            if (term.cursor->chunk() == chunk) {
                term.frequency = term.cursor->frequency();
                term.cursor->Next();
                partial += term.multiplicity *
                           TermScore(term.idf, static_cast<double>(term.frequency), length, average_length);
            }
        }
        if (live_[chunk] == 0) {
            continue;
        }
        bool pruned = false;
        for (std::size_t i = first_essential; i-- > 0;) {
            QueryTerm& term = terms[i];
            term.frequency = 0;
            if (heap.size() == k && (partial + prefix[i]) * kBoundSlack <= threshold) {
                pruned = true;
                break;
            }
            term.cursor->Seek(chunk);
            if (term.cursor->chunk() == chunk) {
                term.frequency = term.cursor->frequency();
                partial += term.multiplicity *
                           TermScore(term.idf, static_cast<double>(term.frequency), length, average_length);
            }
        }
        // `partial` is the score summed term by term, a repeated term's share times its
        // uses: within far less than the slack of the exact value, so a chunk whose
        // partial cannot reach the k-th score is passed over without the exact sum,
        // which costs one addition per phrase.
        if (pruned || (heap.size() == k && partial * kBoundSlack < threshold)) {
            continue;
        }
        // The exact value: bm25()'s sum, phrase by phrase in query order.
        double score = 0.0;
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            if (phrase_slot[p] < 0) {
                continue;
            }
            const QueryTerm& term = terms[static_cast<std::size_t>(phrase_slot[p])];
            if (term.frequency != 0) {
                score += TermScore(term.idf, static_cast<double>(term.frequency), length, average_length);
            }
        }
        const Candidate candidate{score, chunk};
        if (heap.size() < k) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), Better);
        } else if (Better(candidate, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), Better);
            heap.back() = candidate;
            std::push_heap(heap.begin(), heap.end(), Better);
        } else {
            continue;
        }
        if (heap.size() == k) {
            threshold = heap.front().score;
            while (first_essential < terms.size() && prefix[first_essential] <= threshold) {
                ++first_essential;
            }
        }
    }

    std::sort(heap.begin(), heap.end(), Better);
    hits.reserve(heap.size());
    for (const Candidate& candidate : heap) {
        hits.push_back(Hit{candidate.chunk_id, -1.0 * candidate.score});
    }
    return hits;
}

void Bm25Index::ShrinkToFit() {
    for (Bm25PostingList& list : postings_) {
        list.ShrinkToFit();
    }
    postings_.shrink_to_fit();
    document_frequency_.shrink_to_fit();
}

std::size_t Bm25Index::MemoryBytes() const {
    std::size_t bytes = sizeof(*this) + lengths_.capacity() * sizeof(std::uint32_t) + live_.capacity() +
                        document_frequency_.capacity() * sizeof(std::int64_t);
    for (const Bm25PostingList& list : postings_) {
        bytes += list.MemoryBytes();
    }
    for (const auto& [term, id] : terms_) {
        // Node, key buffer beyond the small-string capacity and bucket slot, roughly.
        bytes += sizeof(std::pair<const std::string, std::uint32_t>) + 2 * sizeof(void*) +
                 (term.size() > 15 ? term.size() + 1 : 0);
    }
    return bytes;
}

}  // namespace retrieval_engine::detail
