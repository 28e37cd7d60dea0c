/*
 * Works out which token ids continue or begin a custom term, given the text emitted so far. The
 * factory turns terms and vocabulary pieces into the same normalized form, builds a character trie
 * over the terms and precomputes the boosts for starting a term. While decoding, observe appends
 * each known piece to a bounded tail, and candidates matches the ends of that tail against the
 * trie and adds the boosts for what may follow. The result is cached until the tail changes or is
 * reset. Matching is by characters, so it does not matter how the emitted text was cut into
 * tokens.
 */
#include "Norvox/Streaming/NemotronVocabularyBias.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace norvox {
namespace {

// Both ends included.
constexpr std::array<std::pair<char32_t, char32_t>, 5> cjkRanges{{
    {0x3040, 0x30FF}, // Hiragana, Katakana
    {0x3400, 0x4DBF}, // CJK Unified Ideographs Extension A
    {0x4E00, 0x9FFF}, // CJK Unified Ideographs
    {0xAC00, 0xD7AF}, // Hangul Syllables
    {0xF900, 0xFAFF}, // CJK Compatibility Ideographs
}};

constexpr char32_t wordMark = 0x2581;

bool isCjk(char32_t scalar) {
    return std::ranges::any_of(cjkRanges,
                               [scalar](const auto& range) { return scalar >= range.first && scalar <= range.second; });
}

// Lower-cased with the default (locale-independent) mapping, then NFC, as scalars.
std::u32string normalized(std::string_view text) {
    // Uses the same lower-casing and NFC order as pieceForm; if the two differed, vocabulary
    // pieces would no longer match the term forms.
    const auto scalars = platform::unicode::codePoints(platform::unicode::nfc(platform::unicode::lowercased(text)));
    return {scalars.begin(), scalars.end()};
}

float boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
    const auto& weight = term.weight();
    // A weight of 6 is kept and 7 gives the default. A negative weight is returned as it is, which
    // makes usableSurfaces drop the term.
    if (weight && !std::isnan(*weight) && *weight <= NemotronVocabularyBias::weightCap) return *weight;
    return defaultBoost;
}

// The surfaces of a term long enough to be matched: the text, then the aliases.
std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float boost) {
    std::vector<std::string> surfaces;
    // Written as a negation so that a NaN default boost is rejected too.
    if (!(boost > 0)) return surfaces;
    std::vector<std::string> candidates{term.text()};
    if (term.aliases()) candidates.insert(candidates.end(), term.aliases()->begin(), term.aliases()->end());
    for (auto& surface : candidates) {
        const auto minimum = NemotronVocabularyBias::containsCjkScalar(surface) ? 2u : 3u;
        std::size_t characters = 0;
        // Counts grapheme clusters rather than bytes or scalars, so a letter with a combining
        // accent is one character. "a b" counts 2 and is dropped, "abc" counts 3 and stays.
        for (const auto& cluster : platform::unicode::graphemeClusters(surface)) {
            std::size_t offset = 0;
            if (!platform::unicode::isWhiteSpace(platform::unicode::nextCodePoint(cluster, offset))) ++characters;
        }
        if (characters >= minimum) surfaces.push_back(std::move(surface));
    }
    return surfaces;
}

// Pieces in angle brackets never enter the lookup tables, so they are neither boosted nor added to
// the tail.
bool isSpecialPiece(const std::string& piece) { return !piece.empty() && piece.front() == '<' && piece.back() == '>'; }

} // namespace

std::vector<NemotronVocabularyBias::Candidate> NemotronVocabularyBias::candidateList(const Boosts& boosts) {
    std::vector<Candidate> candidates;
    candidates.reserve(boosts.size());
    for (const auto& [tokenId, boost] : boosts)
        candidates.push_back({tokenId, boost});
    return candidates;
}

bool NemotronVocabularyBias::containsCjkScalar(std::string_view surface) {
    for (std::size_t offset = 0; offset < surface.size();) {
        // nextCodePoint advances the offset itself, which is why the loop header has no step.
        if (isCjk(platform::unicode::nextCodePoint(surface, offset))) return true;
    }
    return false;
}

void NemotronVocabularyBias::fileTokenId(IdsByPiece& idsByPiece, const std::string& piece, std::int64_t tokenId) {
    idsByPiece[piece].push_back(tokenId);
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surface) {
    const auto text = platform::unicode::nfc(platform::unicode::lowercased(surface));
    std::u32string form;
    const auto scalars = platform::unicode::codePoints(text);
    // The first scalar decides for the whole surface: "東京 tower" becomes "東京tower", with the space
    // dropped and no mark put in its place.
    const bool marks = scalars.empty() || !isCjk(scalars.front());
    // Starts as true so that the first word gets its mark; a run of white space still gives a
    // single mark.
    bool previousWasSpace = true;
    for (const auto& cluster : platform::unicode::graphemeClusters(text)) {
        const auto clusterScalars = platform::unicode::codePoints(cluster);
        if (clusterScalars.empty()) continue;
        if (platform::unicode::isWhiteSpace(clusterScalars.front())) {
            previousWasSpace = true;
            continue;
        }
        if (marks && previousWasSpace) form.push_back(wordMark);
        form.append(clusterScalars.begin(), clusterScalars.end());
        previousWasSpace = false;
    }
    return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<std::int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const auto& term : terms) {
        const auto boost = boostOf(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, boost)) {
            bias->entries_.push_back({pieceForm(surface), boost});
            // The longest form bounds how much emitted text can matter; "▁new▁york" needs 9
            // scalars.
            bias->tailCap_ = std::max(bias->tailCap_, bias->entries_.back().pieceForm.size());
        }
    }
    if (bias->entries_.empty()) return nullptr;
    for (const auto& [id, piece] : pieces) {
        if (isSpecialPiece(piece)) continue;
        auto form = normalized(piece);
        // Pieces that differ only in case, such as "▁New" and "▁new", share one form, so a form
        // keeps a list of ids and all of them get the boost.
        bias->idsByPiece_[form].push_back(id);
        bias->pieceById_[id] = std::move(form);
    }
    for (std::size_t index = 0; index < bias->entries_.size(); ++index) {
        std::size_t node = 0;
        for (const auto scalar : bias->entries_[index].pieceForm) {
            auto found = bias->trie_[node].children.find(scalar);
            if (found == bias->trie_[node].children.end()) {
                // The size before the append is the index the new node is about to receive.
                found = bias->trie_[node].children.emplace(scalar, bias->trie_.size()).first;
                bias->trie_.emplace_back();
            }
            node = found->second;
            // Each node on the path lists the entry, so a partial match leads straight to the
            // terms it may become. The root lists none.
            bias->trie_[node].entryIndices.push_back(index);
        }
    }
    // Needs idsByPiece_ to be filled already, since accumulate looks the pieces up there.
    for (const auto& entry : bias->entries_)
        bias->accumulate(entry, 0, bias->freshStartCandidates_);
    return bias;
}

// Tries each prefix of the form's remainder as a piece. For "▁york" at offset 0, "▁" and "▁y" are
// passed over, and "▁yo" up to "▁york" count if the vocabulary has them. An offset at the end of
// the form adds nothing.
void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, Boosts& into) const {
    const auto& form = entry.pieceForm;
    for (std::size_t end = offset + 1; end <= form.size(); ++end) {
        const auto piece = form.substr(offset, end - offset);
        // A bare word mark could begin any word, so it is skipped at every offset.
        if (piece == std::u32string(1, wordMark)) continue;
        const auto ids = idsByPiece_.find(piece);
        if (ids == idsByPiece_.end()) continue;
        // A single letter after the word mark is too weak a hint at the very start of a term.
        if (offset == 0 && form.front() == wordMark &&
            std::ranges::count_if(piece, [](char32_t c) { return c != wordMark; }) < 2) {
            continue;
        }
        for (const auto id : ids->second) {
            // When terms share a token the larger boost wins and they are not summed: 2 and 5 give
            // 5 in either order.
            auto [it, inserted] = into.emplace(id, entry.boost);
            if (!inserted && it->second < entry.boost) it->second = entry.boost;
        }
    }
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
    const auto piece = pieceById_.find(tokenId);
    if (piece == pieceById_.end()) return;
    tail_ += piece->second;
    // Keeps the newest scalars. With a cap of 5, "▁the▁" followed by "new" becomes "e▁new".
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

// The returned reference points into the cache, so it must not be used after an observe that
// changes the tail or after resetMatchState.
const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    auto boosts = freshStartCandidates_;
    const auto n = tail_.size();
    const auto span = std::min(tailCap_, n);
    // Tries each suffix of the tail, and one counts only if the trie follows it to its last
    // scalar. With the tail "▁new" and the term "▁new▁york", the whole tail matches and accumulate
    // starts at offset 4, so "▁y" can be boosted there; the suffix "new" fails at the root.
    for (auto start = n - span; start < n; ++start) {
        std::size_t node = 0;
        bool matched = true;
        for (auto i = start; i < n && matched; ++i) {
            const auto child = trie_[node].children.find(tail_[i]);
            matched = child != trie_[node].children.end();
            if (matched) node = child->second;
        }
        if (!matched) continue;
        for (const auto index : trie_[node].entryIndices)
            accumulate(entries_[index], n - start, boosts);
    }
    auto list = candidateList(boosts);
    // The hash map has no defined order, so sorting makes the list repeatable.
    std::ranges::sort(list, {}, &Candidate::tokenId);
    cached_ = std::move(list);
    return *cached_;
}

} // namespace norvox
