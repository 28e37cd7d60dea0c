/*
 * Decides, where two overlapping windows meet, how many tokens to drop from the end of the
 * delivered text and from the start of the new window. Pieces are grouped into words, and words
 * are compared by a normalized core together with their frame, so a word that is really spoken
 * twice is not taken for a copy. One index moves forward through the new pieces, past a continued
 * word, repeated words and overlapping tokens, while a separate decision may retract the previous
 * window's last word. The result holds only counts; the token lists are not changed.
 */
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cstdlib>

namespace norvox {
namespace {

using Pieces = std::vector<std::string>;

bool isWhitespace(char32_t scalar) { return scalar == U'\t' || platform::unicode::isSpaceSeparator(scalar); }

// The scalars of `text` without leading and trailing ones that `trim` accepts.
template <class Trim> std::vector<char32_t> trimmedScalars(std::string_view text, Trim trim) {
    auto scalars = platform::unicode::codePoints(text);
    const auto begin = std::find_if_not(scalars.begin(), scalars.end(), trim);
    // The backward search stops at the first kept scalar, so text made up only of trimmed scalars
    // gives an empty range instead of crossed iterators.
    const auto end = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(begin), trim).base();
    return {begin, end};
}

bool isMarkerPiece(std::string_view piece) { return pieces::beginsWord(piece); }

// These marks can stand inside a word, as in "don't" or "well-known", so they need not end it.
bool isJoiner(std::string_view text) { return text == "'" || text == "\u2019" || text == "-"; }

// The piece with every word-boundary marker removed and white space trimmed.
std::string withoutMarkers(std::string_view piece) {
    std::string text(piece);
    const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    // Erasing moves the rest of the text to the same position, so searching on from there also
    // finds a marker that directly followed.
    for (auto found = text.find(marker); found != std::string::npos; found = text.find(marker, found))
        text.erase(found, marker.size());
    return platform::unicode::fromCodePoints(trimmedScalars(text, isWhitespace));
}

bool within(std::int64_t a, std::int64_t b, std::int64_t tolerance) { return std::llabs(a - b) <= tolerance; }

Pieces slice(const Pieces& pieces, std::size_t from, std::size_t to) {
    return {pieces.begin() + static_cast<std::ptrdiff_t>(from), pieces.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Index just past the pieces that continue a word from `from`: plain pieces one by one, a
// joiner together with the plain piece after it.
std::size_t continuationEnd(const Pieces& pieces, std::size_t from) {
    // For the pieces "don", "'", "t", "." and a start of 1, the joiner and "t" are taken together
    // and the full stop ends the word, giving 3. A joiner at the end of the list is not taken.
    std::size_t end = from;
    while (end < pieces.size()) {
        if (isMarkerPiece(pieces[end])) break;
        if (!AsrManager::isPunctuationPiece(pieces[end])) {
            ++end;
        } else if (isJoiner(pieces[end]) && end + 1 < pieces.size() && !isMarkerPiece(pieces[end + 1]) &&
                   !AsrManager::isPunctuationPiece(pieces[end + 1])) {
            end += 2;
        } else {
            break;
        }
    }
    return end;
}

bool hasWord(const std::vector<AsrManager::SeamWord>& words, const std::string& core, std::int64_t frame,
             std::int64_t tolerance) {
    return std::any_of(words.begin(), words.end(), [&](const AsrManager::SeamWord& word) {
        return word.core == core && within(word.frame, frame, tolerance);
    });
}

} // namespace

// Makes spellings comparable. U+2581 becomes a space so that it can be trimmed, the curly
// apostrophe becomes a straight one, and letters become lower case. A word heard as "Don’t," thus
// gives "don't", while a word of punctuation alone gives an empty core.
std::string AsrManager::wordCore(const std::vector<std::string>& pieces) {
    std::string joined;
    for (const auto& piece : pieces)
        joined += piece;
    auto scalars = platform::unicode::codePoints(joined);
    for (auto& scalar : scalars) {
        if (scalar == 0x2581) scalar = U' ';
        if (scalar == 0x2019) scalar = U'\'';
    }
    const auto lowered = platform::unicode::lowercased(platform::unicode::fromCodePoints(scalars));
    return platform::unicode::fromCodePoints(trimmedScalars(
        lowered, [](char32_t scalar) { return isWhitespace(scalar) || platform::unicode::isPunctuation(scalar); }));
}

bool AsrManager::isPunctuationPiece(std::string_view piece) {
    const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    if (piece.starts_with(marker)) piece.remove_prefix(marker.size());
    const auto rest = trimmedScalars(piece, isWhitespace);
    // A piece that is only a marker or white space has nothing left here and does not count as
    // punctuation.
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), platform::unicode::isPunctuation);
}

// The index must lie within the list. A marked "'" followed by a plain "cause" starts a word, but
// one followed by another marked piece does not.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    const auto& piece = pieces[index];
    if (!isMarkerPiece(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    if (!isJoiner(withoutMarkers(piece))) return false;
    // A marked joiner starts a word only together with the plain piece after it.
    if (index + 1 >= pieces.size() || isMarkerPiece(pieces[index + 1])) return false;
    return !isPunctuationPiece(pieces[index + 1]);
}

std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t from) {
    // The first piece is taken unchecked, so the extent is at least one piece and loops that step
    // by it move forward.
    return continuationEnd(pieces, from + 1);
}

std::vector<AsrManager::SeamWord> AsrManager::words(const std::vector<std::string>& pieces,
                                                    const std::vector<std::int64_t>& timestamps, std::size_t limit) {
    const std::size_t count = std::min({limit, pieces.size(), timestamps.size()});
    std::vector<SeamWord> result;
    for (std::size_t index = 0; index < count;) {
        if (!startsWordPiece(pieces, index)) {
            ++index;
            continue;
        }
        // A word that reaches past the limit is cut there, and its core covers only the pieces
        // before it. Its frame is that of its first piece.
        const std::size_t end = std::min(wordExtent(pieces, index), count);
        result.push_back({wordCore(slice(pieces, index, end)), timestamps[index]});
        index = end;
    }
    return result;
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (startsWordPiece(pieces, index)) return slice(pieces, index, wordExtent(pieces, index));
    }
    return {};
}

std::optional<std::size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    // The test runs before the decrement, so three pieces are checked at index 2 and then 1. Index
    // 0 is not reported, because a word there would leave nothing before it;
    // reconcileFinalWindowSeam rejects such a start as well.
    for (std::size_t index = pieces.size(); index-- > 1;) {
        if (isMarkerPiece(pieces[index])) return index;
    }
    return std::nullopt;
}

AsrManager::SeamReconciliation AsrManager::reconcileFinalWindowSeam(const WindowSeam& seam) {
    const std::size_t previousCount = seam.previousTokens.size();
    const std::size_t n = seam.currentTokens.size();
    const std::size_t start = seam.trailingWordStart;
    // The lists are read in parallel by index, so their lengths must agree before any of them is
    // read. Otherwise a default result is returned.
    if (start < 1 || start >= previousCount || seam.previousTimestamps.size() != previousCount ||
        seam.previousPieces.size() != previousCount || seam.currentTimestamps.size() != n ||
        seam.currentPieces.size() != n || n == 0) {
        return {};
    }
    const auto& pieces = seam.currentPieces;
    const auto& frames = seam.currentTimestamps;
    // This is where the trailing word begins, while the last frame belongs to its final token. The
    // two differ when the word has several pieces.
    const std::int64_t trailingFrame = seam.previousTimestamps[start];
    const std::int64_t lastFrame = seam.previousTimestamps.back();
    const std::int64_t jitter = seam.jitterFrames;
    const std::int64_t tolerance = seam.frameTolerance;
    // A punctuation piece that starts no word and lies within the delivered text.
    const auto isPassablePunctuation = [&](std::size_t index) {
        return isPunctuationPiece(pieces[index]) && !startsWordPiece(pieces, index) && frames[index] <= trailingFrame;
    };

    // The leading pieces that continue the previous window's last word always go.
    const std::size_t leadingContinuation = continuationEnd(pieces, 0);
    std::size_t f = leadingContinuation;

    // Complete previous words that the new window repeats.
    const auto delivered = words(seam.previousPieces, seam.previousTimestamps, start);
    while (f < n) {
        if (isPassablePunctuation(f)) {
            ++f;
            continue;
        }
        if (!startsWordPiece(pieces, f)) break;
        const std::size_t end = wordExtent(pieces, f);
        const auto core = wordCore(slice(pieces, f, end));
        // A repeat must begin no later than the trailing word, give or take the jitter. With a
        // trailing frame of 100 and a jitter of 2, a word at frame 103 ends the loop.
        if (frames[f] > trailingFrame + jitter || core.empty() || !hasWord(delivered, core, frames[f], tolerance))
            break;
        f = end;
    }

    const auto trailingCore = wordCore(slice(seam.previousPieces, start, previousCount));
    const auto firstCore = wordCore(firstWordPieces(slice(pieces, f, n)));
    std::optional<std::size_t> firstWordStart;
    for (std::size_t index = f; index < n && !firstWordStart; ++index) {
        if (startsWordPiece(pieces, index)) firstWordStart = index;
    }
    // The new window can overrule the old one only if it heard more. With a last frame of 120 and
    // a jitter of 3, it needs a token at 124 or later and a first word at 123 or earlier.
    const bool runsPastOldWindow = *std::max_element(frames.begin(), frames.end()) > lastFrame + jitter;
    const bool firstNewWordInsideOldWindow =
        runsPastOldWindow && firstWordStart && frames[*firstWordStart] <= lastFrame + jitter;

    // The new window heard the trailing word differently: retract it.
    const bool retract = !firstCore.empty() && !trailingCore.empty() && firstCore != trailingCore &&
                         firstNewWordInsideOldWindow &&
                         (firstCore.starts_with(trailingCore) || leadingContinuation == 0 || frames[0] < trailingFrame);
    SeamReconciliation result;
    // Retraction removes the whole trailing word: with ten previous tokens and a word start of 8,
    // two are dropped and token 7 becomes the last one kept.
    const std::size_t keptPrevious = retract ? start : previousCount;
    result.droppedPrevious = static_cast<std::int64_t>(previousCount - keptPrevious);
    const std::int64_t lastKeptFrame = keptPrevious > 0 ? seam.previousTimestamps[keptPrevious - 1] : -1;

    bool suppressedCopy = false;
    // A suppressed word equal to the trailing word and close to it in time already accounts for
    // the copy, so the step below leaves the new window's word in place.
    if (seam.suppressedPieces.size() == seam.suppressedTimestamps.size()) {
        const auto suppressed = words(seam.suppressedPieces, seam.suppressedTimestamps, seam.suppressedPieces.size());
        suppressedCopy = hasWord(suppressed, trailingCore, trailingFrame, tolerance);
    }

    // The new window's copy of the trailing word goes, with the punctuation that ended it.
    if (!retract && !suppressedCopy && firstWordStart && firstCore == trailingCore &&
        within(frames[*firstWordStart], trailingFrame, tolerance)) {
        f = wordExtent(pieces, *firstWordStart);
        // Punctuation after the copy is a repeat only if the delivered text already ends in
        // punctuation. After a bare "home", this step keeps the full stop of a new "home.".
        if (isPunctuationPiece(seam.previousPieces.back())) {
            while (f < n && !pieces[f].empty() && isPunctuationPiece(pieces[f]) && !startsWordPiece(pieces, f))
                ++f;
        }
    }

    // Token-level overlap with the previous tokens still in play.
    const auto inPlay = [&](std::size_t index) {
        // Only kept tokens are searched, so a retracted word cannot cause its own replacement to
        // be dropped.
        for (std::size_t k = 0; k < keptPrevious; ++k) {
            if (seam.previousTokens[k] == seam.currentTokens[index] &&
                within(seam.previousTimestamps[k], frames[index], tolerance))
                return true;
        }
        return false;
    };
    while (f < n) {
        if (isPassablePunctuation(f)) {
            ++f;
            continue;
        }
        if (frames[f] > lastKeptFrame + jitter) break;
        // Words are dropped whole or not at all. If one token of a word has no counterpart, the
        // loop stops in front of that word.
        const std::size_t end = startsWordPiece(pieces, f) ? wordExtent(pieces, f) : f + 1;
        if (keptPrevious == 0) break;
        bool allMatch = true;
        for (std::size_t index = f; index < end && allMatch; ++index)
            allMatch = inPlay(index);
        if (!allMatch) break;
        f = end;
    }
    // The index equals the number of leading tokens to drop, and reaches the full count when the
    // new window adds nothing.
    result.droppedCurrent = static_cast<std::int64_t>(f);
    return result;
}

} // namespace norvox
