/*
 * Splits a run of token ids into readable text and a detected language in one pass. Ids in the tag
 * set feed only the language, and the other ids contribute their raw pieces, which are cleaned up
 * once after joining. The reverse lookup, from a language to its tag id, compares the same raw
 * pieces.
 */
#include "Norvox/Streaming/NemotronMultilingualTokenizer.hpp"

#include "Norvox/ASR/Common/TextTrimming.hpp"

namespace norvox {
namespace {

// Only the plain space is collapsed, so "a", three spaces, "b" keeps one space while tabs and line
// breaks pass through.
std::string collapsingSpaceRuns(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed.push_back(c);
    }
    return collapsed;
}

} // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds,
                                                             platform::files::FileSystem& files)
    : base_(vocabPath, files), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded decoded;
    std::string joined;
    for (const auto id : ids) {
        if (isLangTag(id)) {
            // A tag without a piece leaves the language open for a later tag.
            if (!decoded.detectedLanguage) {
                if (const auto piece = base_.rawToken(id)) decoded.detectedLanguage = stripAngleBrackets(*piece);
            }
            continue;
        }
        // An id the vocabulary has no piece for adds nothing and does not stop decoding.
        if (const auto piece = base_.rawToken(id)) joined += *piece;
    }
    // Word marks become spaces before trimming, otherwise the mark of the first word would leave a
    // leading space.
    decoded.text =
        collapsingSpaceRuns(texttrimming::trimmingWhitespaces(texttrimming::replacingWordBoundaries(joined)));
    return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const auto tag = "<" + std::string(language) + ">";
    // The set is walked in ascending order, so the lowest id wins if two tags share a piece.
    for (const auto id : langTagTokenIds_) {
        if (base_.rawToken(id) == tag) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view piece) {
    // The length is tested first because front and back need a non-empty view.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
        return std::string(piece.substr(1, piece.size() - 2));
    }
    return std::string(piece);
}

} // namespace norvox
