/*
 * Turns text into token ids in two stages: added tokens are matched first, over grapheme clusters,
 * and the stretches between them go through the split regex, the byte table and the ranked merges
 * before a vocabulary lookup. The constructor fills the tables that encoding reads, so encoding
 * itself changes no state. Punctuation normalising is a separate static step that encoding does
 * not run, and the id check against the embedding rows happens only when a caller asks for it.
 */
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoTokenizer.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxPunctuation.hpp"
#include "Norvox/TTS/Chatterbox/TokenIdRange.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

using platform::Json;
namespace unicode = platform::unicode;

constexpr std::array<ChatterboxPunctuation::Replacement, 9> punctuationReplacements{{
    {"\u2026", ", "},
    {":", ","},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {" ,", ","},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
}};
constexpr std::array<std::string_view, 5> sentenceEnders{".", "!", "?", "-", ","};

// A JSON object of token -> integer id, in the object's order.
std::vector<std::pair<std::string, std::int64_t>> idTable(std::string_view json, const std::string& fileName) {
    const auto root = Json::parse(json);
    if (!root.is_object()) throw ChatterboxError::malformedAsset(fileName + ": not an object");
    std::vector<std::pair<std::string, std::int64_t>> entries;
    for (const auto& [key, value] : root.items()) {
        const auto id = platform::jsonInteger(value);
        if (!id)
            throw ChatterboxError::malformedAsset(
                std::string(fileName).append(": non-integer id for '").append(key).append("'"));
        entries.emplace_back(key, *id);
    }
    return entries;
}

// Only the file name of each path is kept, so a fault names "vocab.json" or its like without the
// folder.
ChatterboxNanoTokenizer::Sources read(platform::files::FileSystem& files, const std::filesystem::path& vocab,
                                      const std::filesystem::path& merges, const std::filesystem::path& added) {
    return {.vocabJson = platform::files::readText(files, vocab),
            .merges = platform::files::readText(files, merges),
            .addedTokensJson = platform::files::readText(files, added),
            .vocabName = vocab.filename().string(),
            .addedTokensName = added.filename().string()};
}

} // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(platform::files::FileSystem& files,
                                                 const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL)
    : ChatterboxNanoTokenizer(read(files, vocabURL, mergesURL, addedTokensURL)) {}

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const Sources& sources) {
    for (auto& [token, id] : idTable(sources.vocabJson, sources.vocabName))
        vocab_[token] = id;
    std::int64_t rank = 0;
    const std::string_view merges(sources.merges);
    // The bound is <= so that a last line without a newline still ends the loop cleanly: for "a
    // b\nc d" (7 bytes) start goes 0, 4, 8. An empty text gives one empty line, which is skipped.
    for (std::size_t start = 0; start <= merges.size();) {
        const auto end = std::min(merges.find('\n', start), merges.size());
        const auto rule = merges.substr(start, end - start);
        start = end + 1;
        if (rule.empty() || rule.starts_with('#')) continue;
        // The rank is the position among kept rules, so a skipped line uses up no number. A
        // repeated rule ends with its later rank.
        mergeRank_[std::string(rule)] = rank++;
    }
    for (auto& [content, id] : idTable(sources.addedTokensJson, sources.addedTokensName))
        addedTokens_.push_back({content, id});
    // Longest first, because the search in splitAddedTokens stops at the first hit; otherwise a
    // short token could hide a longer one that starts with it. Tokens of equal length keep the
    // order of their table.
    std::ranges::stable_sort(addedTokens_, std::greater<>(),
                             [](const AddedToken& token) { return unicode::graphemeCount(token.content); });
    // Filled after the sort, since both vectors are read with the same index.
    for (const auto& token : addedTokens_)
        addedLengths_.push_back(unicode::graphemeCount(token.content));
}

// Scans left to right and takes the longest added token at each position. With "[x]" as an added
// token, "hi[x]yo" collects "hi", flushes it at position 2, adds the token's segment, moves to
// position 5 and flushes "yo" after the loop.
std::vector<ChatterboxNanoTokenizer::Segment> ChatterboxNanoTokenizer::splitAddedTokens(std::string_view text) const {
    std::vector<Segment> segments;
    if (text.empty()) return segments;
    const auto characters = unicode::graphemeRanges(text);
    std::string pending;
    std::size_t position = 0;
    while (position < characters.size()) {
        const AddedToken* match = nullptr;
        std::size_t length = 0;
        for (std::size_t t = 0; t < addedTokens_.size() && match == nullptr; ++t) {
            length = addedLengths_[t];
            // A zero length must be skipped: it would make the end index below wrap at position 0,
            // and a match would never advance the scan.
            if (length == 0 || position + length > characters.size()) continue;
            const auto begin = characters[position].begin;
            const auto end = characters[position + length - 1].end;
            // The window is measured in graphemes because canonically equal spellings can differ
            // in byte length.
            if (unicode::canonicallyEqual(text.substr(begin, end - begin), addedTokens_[t].content)) {
                match = &addedTokens_[t];
            }
        }
        if (match == nullptr) {
            pending += characters[position++].of(text);
            continue;
        }
        // The plain text before the token goes out first to keep the segments in text order, and
        // the exchange leaves the buffer empty for the next stretch.
        if (!pending.empty()) segments.push_back({.added = false, .id = 0, .text = std::exchange(pending, {})});
        segments.push_back({.added = true, .id = match->id, .text = {}});
        position += length;
    }
    if (!pending.empty()) segments.push_back({.added = false, .id = 0, .text = std::move(pending)});
    return segments;
}

std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    for (const auto& segment : splitAddedTokens(text)) {
        if (segment.added) {
            ids.push_back(segment.id);
            continue;
        }
        // Each regex match is merged on its own, so no merge crosses a match boundary. A single
        // leading space stays with its word: "hi you" gives "hi" and " you".
        for (const auto& match : splitRegex_.allMatches(segment.text)) {
            const auto symbols =
                ByteLevelBpe::bpe(ByteLevelBpe::mapBytes(match.range().of(segment.text), byteChars_), mergeRank_);
            for (const auto& symbol : symbols) {
                // A symbol that is not in the vocabulary adds no id, and the rest of the piece is
                // still encoded.
                if (const auto found = vocab_.find(symbol); found != vocab_.end()) ids.push_back(found->second);
            }
        }
    }
    return ids;
}

void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    for (const auto& [token, id] : vocab_)
        requireTokenIdInRange("vocab", id, token, embeddingRows);
    for (const auto& token : addedTokens_)
        requireTokenIdInRange("added-token", token.id, token.content, embeddingRows);
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view text) {
    if (text.empty()) return std::string(ChatterboxPunctuation::emptyRequest);
    return ChatterboxPunctuation::tidy(text, punctuationReplacements, sentenceEnders);
}

} // namespace norvox
