#include "search/bm25_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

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

/// The part of bm25()'s denominator that depends on a row's length, as bm25()
/// evaluates it for every phrase (the same operations, so the same value).
double LengthNorm(double length, double average_length) {
    return kK1 * (1 - kB + kB * length / average_length);
}

/// One phrase's share of the score of a row whose LengthNorm is `norm`, exactly as
/// bm25() computes it.
double TermScore(double idf, double frequency, double norm) {
    return idf * ((frequency * (kK1 + 1.0)) / (frequency + norm));
}

/// Better first: higher score, then lower chunk id.
struct Candidate {
    double score;
    std::uint32_t chunk_id;
};

bool Better(const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.chunk_id < b.chunk_id);
}

/// One distinct phrase of a query.
struct QueryTerm {
    const Bm25PostingList* list;
    double idf;
    /// How many of the query's phrases are this one.
    double multiplicity;
    double bound;
    std::unique_ptr<Bm25PostingCursor> cursor;
    /// The phrase's frequency in the chunk being scored (0 when absent), and then
    /// its share of the chunk's score.
    std::uint32_t frequency;
    double score;
};

/// A phrase of the query with the number of rows holding it that its score reads
/// (-1: the index's own count). Phrases alike in both are one term of the search.
using PhraseKey = std::pair<std::reference_wrapper<const Bm25Index::Phrase>, std::int64_t>;

struct PhraseHash {
    std::size_t operator()(const PhraseKey& key) const noexcept {
        std::size_t h = key.first.get().size();
        for (const std::uint32_t term : key.first.get()) {
            h = h * 0x9e3779b97f4a7c15ULL + term;
        }
        return h * 0x9e3779b97f4a7c15ULL + static_cast<std::size_t>(key.second);
    }
};

struct PhraseEqual {
    bool operator()(const PhraseKey& a, const PhraseKey& b) const noexcept {
        return a.second == b.second && a.first.get() == b.first.get();
    }
};

/// The first index at or after `from` whose value is at least `target` in the
/// ascending `values`, found by galloping: cheap for short steps, logarithmic for long.
std::size_t GallopTo(const std::vector<std::uint64_t>& values, std::size_t from, std::uint64_t target) {
    const std::size_t n = values.size();
    if (from >= n || values[from] >= target) {
        return from;
    }
    std::size_t low = from;  // values[low] < target
    std::size_t step = 1;
    while (low + step < n && values[low + step] < target) {
        low += step;
        step <<= 1;
    }
    const std::size_t high = std::min(n, low + step + 1);
    return static_cast<std::size_t>(std::lower_bound(values.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                     values.begin() + static_cast<std::ptrdiff_t>(high), target) -
                                    values.begin());
}

/// How many times the tokens whose positions are `positions[0..n)` occur one after
/// another: the starts s of positions[0] with s + j in positions[j] for every j.
std::uint32_t CountAdjacent(const std::vector<std::vector<std::uint32_t>>& positions, std::size_t n,
                            std::vector<std::size_t>& at) {
    std::fill(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n), 0);
    std::uint32_t count = 0;
    for (const std::uint32_t start : positions[0]) {
        bool adjacent = true;
        for (std::size_t j = 1; j < n && adjacent; ++j) {
            const std::uint64_t wanted = static_cast<std::uint64_t>(start) + j;
            const std::vector<std::uint32_t>& list = positions[j];
            while (at[j] < list.size() && list[at[j]] < wanted) {
                ++at[j];
            }
            if (at[j] == list.size()) {
                return count;  // no later start can be followed by token j either
            }
            adjacent = list[at[j]] == wanted;
        }
        count += adjacent ? 1 : 0;
    }
    return count;
}

}  // namespace

std::uint32_t Bm25Index::InternTerm(std::string_view term) {
    const std::uint32_t id = terms_.Intern(term);
    if (id == postings_.size()) {
        postings_.emplace_back();
        document_frequency_.push_back(0);
    }
    return id;
}

bool Bm25Index::CanAdd(std::uint32_t chunk_id) const noexcept {
    return chunk_id >= live_end_ && chunk_id != Bm25PostingCursor::kExhausted;
}

void Bm25Index::Add(std::uint32_t chunk_id, const std::vector<std::uint32_t>& tokens) {
    if (chunk_id < next_chunk_) {
        // An id given again: every chunk from it up is removed (see CanAdd), and their
        // tombstones must go from every list, or a term the earlier chunk held would
        // find the new one. Unsettled chunks among them are counted down first, while
        // their postings are still there to find.
        Settle(chunk_id);
        for (Bm25PostingList& list : postings_) {
            list.DropFrom(chunk_id);
        }
        next_chunk_ = chunk_id;
    }
    // (term, position) pairs grouped by term, positions ascending within a term.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> occurrences(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        occurrences[i] = {tokens[i], static_cast<std::uint32_t>(i)};
    }
    std::sort(occurrences.begin(), occurrences.end());
    const auto length = static_cast<std::uint32_t>(tokens.size());
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < occurrences.size();) {
        const std::uint32_t term = occurrences[i].first;
        positions.clear();
        for (; i < occurrences.size() && occurrences[i].first == term; ++i) {
            positions.push_back(occurrences[i].second);
        }
        postings_[term].Append(chunk_id, static_cast<std::uint32_t>(positions.size()), length, positions.data());
        ++document_frequency_[term];
    }
    LoadRow(chunk_id);
    lengths_[chunk_id] = length;
    statistics_.token_count += length;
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
    Retire(chunk_id);
    return true;
}

void Bm25Index::Retire(std::uint32_t chunk_id) {
    live_[chunk_id] = 0;
    --statistics_.row_count;
    statistics_.token_count -= lengths_[chunk_id];
    while (live_end_ > 0 && live_[live_end_ - 1] == 0) {
        --live_end_;
    }
}

std::size_t Bm25Index::RemoveUnlisted(std::vector<std::uint32_t> chunk_ids) {
    chunk_ids.erase(std::remove_if(chunk_ids.begin(), chunk_ids.end(), [this](std::uint32_t id) { return !IsLive(id); }),
                    chunk_ids.end());
    std::sort(chunk_ids.begin(), chunk_ids.end());
    chunk_ids.erase(std::unique(chunk_ids.begin(), chunk_ids.end()), chunk_ids.end());
    for (const std::uint32_t id : chunk_ids) {
        Retire(id);
    }
    std::vector<std::uint32_t> merged;
    merged.reserve(unsettled_.size() + chunk_ids.size());
    std::merge(unsettled_.begin(), unsettled_.end(), chunk_ids.begin(), chunk_ids.end(), std::back_inserter(merged));
    unsettled_ = std::move(merged);
    if (unsettled_.size() > kMostUnsettled) {
        Settle();
    }
    return chunk_ids.size();
}

namespace {

/// Calls `found(id)` for each id of `sorted_ids` that `list` holds: a block lookup per
/// id, each block decoded once.
template <typename Found>
void ForEachHeld(const Bm25PostingList& list, const std::vector<std::uint32_t>& sorted_ids, Found&& found) {
    if (list.empty() || sorted_ids.empty() || list.last_chunk() < sorted_ids.front()) {
        return;
    }
    std::uint32_t chunks[Bm25PostingList::kBlockSize];
    std::uint32_t frequencies[Bm25PostingList::kBlockSize];
    const auto& blocks = list.blocks();
    std::size_t decoded = blocks.size();  // the block in `chunks`, none yet
    std::size_t count = 0;
    auto block = blocks.begin();
    for (const std::uint32_t id : sorted_ids) {
        block = std::lower_bound(block, blocks.end(), id,
                                 [](const Bm25PostingList::Block& b, std::uint32_t c) { return b.last_chunk < c; });
        if (block == blocks.end()) {
            return;
        }
        const auto index = static_cast<std::size_t>(block - blocks.begin());
        if (index != decoded) {
            count = list.DecodeBlock(index, chunks, frequencies);
            decoded = index;
        }
        if (std::binary_search(chunks, chunks + count, id)) {
            found(id);
        }
    }
}

}  // namespace

void Bm25Index::Settle(std::uint32_t from) {
    const auto first = std::lower_bound(unsettled_.begin(), unsettled_.end(), from);
    if (first == unsettled_.end()) {
        return;
    }
    const std::vector<std::uint32_t> settling(first, unsettled_.end());
    for (std::size_t term = 0; term < postings_.size(); ++term) {
        ForEachHeld(postings_[term], settling, [&](std::uint32_t) { --document_frequency_[term]; });
    }
    unsettled_.erase(first, unsettled_.end());
}

std::int64_t Bm25Index::UnsettledIn(std::uint32_t term_id) const {
    std::int64_t held = 0;
    ForEachHeld(postings_[term_id], unsettled_, [&](std::uint32_t) { ++held; });
    return held;
}

std::int64_t Bm25Index::document_frequency(std::uint32_t term_id) const {
    return document_frequency_[term_id] - (unsettled_.empty() ? 0 : UnsettledIn(term_id));
}

bool Bm25Index::IsLive(std::uint32_t chunk_id) const noexcept {
    return chunk_id < live_.size() && live_[chunk_id] != 0;
}

void Bm25Index::LoadRow(std::uint32_t chunk_id) {
    if (lengths_.size() <= chunk_id) {
        // Geometric growth: ids arrive one at a time, in ascending order.
        const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(chunk_id) + 1, lengths_.size() * 3 / 2);
        lengths_.resize(size, 0);
        live_.resize(size, 0);
    }
    lengths_[chunk_id] = 0;
    live_[chunk_id] = 1;
    ++statistics_.row_count;
    next_chunk_ = std::max<std::uint64_t>(next_chunk_, static_cast<std::uint64_t>(chunk_id) + 1);
    live_end_ = std::max<std::uint64_t>(live_end_, static_cast<std::uint64_t>(chunk_id) + 1);
}

bool Bm25Index::LoadPosting(std::uint32_t term_id, std::uint32_t chunk_id,
                            const std::vector<std::uint32_t>& positions) {
    Bm25PostingList& list = postings_[term_id];
    if (!IsLive(chunk_id) || positions.empty() || (!list.empty() && list.last_chunk() >= chunk_id)) {
        return false;
    }
    const auto frequency = static_cast<std::uint32_t>(positions.size());
    list.Append(chunk_id, frequency, 0, positions.data());
    ++document_frequency_[term_id];
    lengths_[chunk_id] += frequency;
    statistics_.token_count += frequency;
    return true;
}

void Bm25Index::FinishLoad() {
    for (Bm25PostingList& list : postings_) {
        list.SetLengthBounds(lengths_);
    }
    ShrinkToFit();
}

Bm25PostingList Bm25Index::MatchPhrase(const Phrase& phrase) const {
    Bm25PostingList matches(/*keeps_positions=*/false);
    const std::size_t n = phrase.size();
    if (n == 0) {
        return matches;
    }
    std::vector<Bm25PostingCursor> cursors;
    cursors.reserve(n);
    std::size_t driver = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (phrase[i] >= postings_.size() || document_frequency_[phrase[i]] == 0) {
            return matches;
        }
        cursors.emplace_back(postings_[phrase[i]]);
        if (postings_[phrase[i]].size() < postings_[phrase[driver]].size()) {
            driver = i;
        }
    }
    std::vector<std::vector<std::uint32_t>> positions(n);
    std::vector<std::size_t> at(n, 0);
    std::uint32_t target = cursors[driver].chunk();
    while (target != Bm25PostingCursor::kExhausted) {
        // Every cursor onto `target`, or `target` on to the first chunk one of them holds.
        bool aligned = true;
        for (Bm25PostingCursor& cursor : cursors) {
            cursor.Seek(target);
            if (cursor.chunk() != target) {
                target = cursor.chunk();
                aligned = false;
                break;
            }
        }
        if (!aligned) {
            continue;
        }
        if (live_[target] != 0) {
            std::uint32_t frequency = cursors[0].frequency();
            if (n > 1) {
                for (std::size_t i = 0; i < n; ++i) {
                    positions[i].resize(cursors[i].frequency());
                    cursors[i].Positions(positions[i].data());
                }
                frequency = CountAdjacent(positions, n, at);
            }
            if (frequency != 0) {
                matches.Append(target, frequency, lengths_[target]);
            }
        }
        cursors[driver].Next();
        target = cursors[driver].chunk();
    }
    return matches;
}

std::int64_t Bm25Index::PhraseRowCount(const Phrase& phrase) const {
    if (phrase.empty()) {
        return 0;
    }
    if (phrase.size() == 1) {
        return phrase[0] < document_frequency_.size() ? document_frequency(phrase[0]) : 0;
    }
    return static_cast<std::int64_t>(MatchPhrase(phrase).size());
}

std::vector<Bm25Index::Hit> Bm25Index::TopK(const std::vector<Phrase>& phrases, std::size_t k,
                                            const std::vector<std::uint64_t>* allowed,
                                            const OutsideStatistics* outside) const {
    std::vector<Hit> hits;
    if (outside != nullptr && outside->phrase_rows.size() != phrases.size()) {
        throw std::invalid_argument("Bm25Index::TopK: the outside statistics count " +
                                    std::to_string(outside->phrase_rows.size()) + " phrases, the query has " +
                                    std::to_string(phrases.size()));
    }
    const Statistics& statistics = outside != nullptr ? outside->collection : statistics_;
    if (k == 0 || statistics.row_count == 0 || statistics_.row_count == 0 || (allowed != nullptr && allowed->empty())) {
        return hits;
    }
    const double average_length =
        static_cast<double>(statistics.token_count) / static_cast<double>(statistics.row_count);

    // Every statistic a score reads is gathered here: the row and token counts, and
    // per phrase the number of live rows holding it (a phrase of several tokens
    // matched first). Then the distinct phrases that some live chunk holds (a phrase
    // named twice counts twice), and for each phrase of the query the index of its
    // term, -1 for none.
    std::vector<QueryTerm> terms;
    std::vector<Bm25PostingList> matched;  // the postings of phrases of several tokens
    matched.reserve(phrases.size());       // no reallocation: terms point into it
    std::vector<int> phrase_term(phrases.size(), -1);
    std::unordered_map<PhraseKey, int, PhraseHash, PhraseEqual> seen;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const Phrase& phrase = phrases[p];
        if (phrase.empty()) {
            continue;
        }
        const std::int64_t outside_rows = outside != nullptr ? outside->phrase_rows[p] : -1;
        const auto [it, inserted] = seen.try_emplace(PhraseKey(std::cref(phrase), outside_rows), -1);
        if (inserted) {
            const Bm25PostingList* list = nullptr;
            std::int64_t hits_of_phrase = 0;
            if (phrase.size() == 1) {
                list = &postings_[phrase[0]];
                hits_of_phrase = document_frequency(phrase[0]);
            } else {
                matched.push_back(MatchPhrase(phrase));
                list = &matched.back();
                hits_of_phrase = static_cast<std::int64_t>(list->size());
            }
            if (hits_of_phrase == 0) {
                continue;  // stays -1: adds nothing to any score
            }
            it->second = static_cast<int>(terms.size());
            // The IDF reads the collection's count of rows holding the phrase.
            const std::int64_t rows_holding = outside != nullptr ? outside_rows : hits_of_phrase;
            terms.push_back(QueryTerm{list, Idf(statistics.row_count, rows_holding), 0.0, 0.0,
                                      std::make_unique<Bm25PostingCursor>(*list), 0, 0.0});
        }
        if (it->second >= 0) {
            terms[static_cast<std::size_t>(it->second)].multiplicity += 1.0;
            phrase_term[p] = it->second;
        }
    }
    if (terms.empty()) {
        return hits;
    }
    for (QueryTerm& term : terms) {
        term.bound = term.multiplicity *
                     TermScore(term.idf, static_cast<double>(term.list->max_frequency()),
                               LengthNorm(static_cast<double>(term.list->min_length()), average_length)) *
                     kBoundSlack;
    }
    // The terms of the query's phrases, in query order, without the phrases that add nothing.
    std::vector<const QueryTerm*> scored_phrases;
    scored_phrases.reserve(phrases.size());
    for (const int term : phrase_term) {
        if (term >= 0) {
            scored_phrases.push_back(&terms[static_cast<std::size_t>(term)]);
        }
    }
    const auto exhausted = Bm25PostingCursor::kExhausted;

    std::vector<Candidate> heap;  // the worst of the best k on top
    heap.reserve(std::min<std::size_t>(k, 1024));
    double threshold = -1.0;      // the k-th score once k chunks are held
    std::size_t allowed_at = 0;
    // The terms by ascending bound; prefix[j] bounds the score of a chunk holding only
    // terms order[0..j]. Once the top k hold chunks better than that, no chunk holding
    // only order[0..first_essential) can enter it: candidates come from the rest.
    std::vector<QueryTerm*> order(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        order[i] = &terms[i];
    }
    std::sort(order.begin(), order.end(), [](const QueryTerm* a, const QueryTerm* b) { return a->bound < b->bound; });
    std::vector<double> prefix(terms.size());
    double running = 0.0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        running += order[j]->bound;
        prefix[j] = running * kBoundSlack;
    }
    std::size_t first_essential = 0;
    while (first_essential < order.size()) {
        std::uint32_t chunk = exhausted;
        for (std::size_t j = first_essential; j < order.size(); ++j) {
            chunk = std::min(chunk, order[j]->cursor->chunk());
        }
        if (chunk == exhausted) {
            break;
        }
        if (allowed != nullptr) {
            // Skip to the first allowed chunk at or after this one.
            allowed_at = GallopTo(*allowed, allowed_at, chunk);
            if (allowed_at == allowed->size()) {
                break;  // nothing further can be a hit
            }
            if ((*allowed)[allowed_at] != chunk) {
                const std::uint64_t target = std::min<std::uint64_t>((*allowed)[allowed_at], exhausted);
                for (std::size_t j = first_essential; j < order.size(); ++j) {
                    order[j]->cursor->Seek(static_cast<std::uint32_t>(target));
                }
                continue;
            }
        }
        if (live_[chunk] == 0) {
            for (std::size_t j = first_essential; j < order.size(); ++j) {
                if (order[j]->cursor->chunk() == chunk) {
                    order[j]->cursor->Next();
                }
            }
            continue;
        }
        double partial = 0.0;
        const double norm = LengthNorm(static_cast<double>(lengths_[chunk]), average_length);
        for (std::size_t j = first_essential; j < order.size(); ++j) {
            QueryTerm& term = *order[j];
            term.frequency = 0;
            if (term.cursor->chunk() == chunk) {
                term.frequency = term.cursor->frequency();
                term.cursor->Next();
                term.score = TermScore(term.idf, static_cast<double>(term.frequency), norm);
                partial += term.multiplicity * term.score;
            }
        }
        bool pruned = false;
        for (std::size_t j = first_essential; j-- > 0;) {
            QueryTerm& term = *order[j];
            term.frequency = 0;
            if (heap.size() == k && (partial + prefix[j]) * kBoundSlack <= threshold) {
                pruned = true;
                break;
            }
            term.cursor->Seek(chunk);
            if (term.cursor->chunk() == chunk) {
                term.frequency = term.cursor->frequency();
                term.score = TermScore(term.idf, static_cast<double>(term.frequency), norm);
                partial += term.multiplicity * term.score;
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
        for (const QueryTerm* term : scored_phrases) {
            if (term->frequency != 0) {
                score += term->score;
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
            while (first_essential < order.size() && prefix[first_essential] <= threshold) {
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
    terms_.ShrinkToFit();
}

std::size_t Bm25Index::MemoryBytes() const {
    std::size_t bytes = sizeof(*this) + lengths_.capacity() * sizeof(std::uint32_t) + live_.capacity() +
                        document_frequency_.capacity() * sizeof(std::int64_t) + terms_.MemoryBytes();
    for (const Bm25PostingList& list : postings_) {
        bytes += list.MemoryBytes();
    }
    return bytes;
}

std::size_t Bm25Index::PositionBytes() const {
    std::size_t bytes = 0;
    for (const Bm25PostingList& list : postings_) {
        bytes += list.PositionBytes();
    }
    return bytes;
}

}  // namespace retrieval_engine::detail
