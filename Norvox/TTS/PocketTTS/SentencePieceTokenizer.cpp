/*
 * Builds the lookup tables from the parsed vocabulary once, then encodes text with a Viterbi
 * search over Unicode scalars. The constructor fills the piece table, the longest piece length and
 * the unknown score first, and the byte table last because it is looked up in the finished piece
 * table. encode walks forward, extending the best path at each position, then walks back through
 * the recorded steps and turns unknown scalars into byte pieces.
 */
#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

constexpr char32_t metaSpace = U'\u2581';

std::string bytePieceText(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

// One step of the best path ending at a position: a piece, or an unknown scalar (id -1).
struct BackStep {
    int token = -1;
    std::size_t previous = 0;
};

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    // Starting at 0 caps the minimum there: a smallest score of -13.5 gives an unknown score of
    // -23.5, while a vocabulary of positive scores gives -10.
    float minimum = 0;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const auto& piece = pieces_[id];
        pieceToId_[unicode::nfc(piece.piece)] = static_cast<int>(id);
        maxPieceLength_ = std::max(maxPieceLength_, unicode::codePointCount(piece.piece));
        // Non-finite scores (NaN, infinities from a damaged file) would make every path equal.
        if (std::isfinite(piece.score)) minimum = std::min(minimum, piece.score);
    }
    unknownScore_ = minimum - 10;
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (auto found = pieceToId_.find(bytePieceText(byte)); found != pieceToId_.end()) {
            byteToId_[static_cast<std::uint8_t>(byte)] = found->second;
        }
    }
}

// A piece with a non-finite score counts as absent here, so it cannot join a path as a normal
// match.
int SentencePieceTokenizer::idOf(const std::string& candidate) const {
    const auto found = pieceToId_.find(unicode::nfc(candidate));
    if (found == pieceToId_.end() || !std::isfinite(pieces_[found->second].score)) return -1;
    return found->second;
}

std::vector<int> SentencePieceTokenizer::byteFallbackIds(char32_t scalar) const {
    std::vector<int> ids;
    for (unsigned char byte : unicode::fromCodePoints({scalar})) {
        const auto found = byteToId_.find(byte);
        // One missing byte discards the ids already gathered, so a character is never emitted half
        // encoded.
        if (found == byteToId_.end()) return {};
        ids.push_back(found->second);
    }
    return ids;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::vector<char32_t> scalars{metaSpace};
    for (char32_t scalar : unicode::codePoints(text))
        scalars.push_back(scalar == U' ' ? metaSpace : scalar);

    const std::size_t n = scalars.size();
    // best[i] is the score of the best path covering the first i scalars; minus infinity marks a
    // position not reached yet.
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<BackStep> back(n + 1);
    best[0] = 0;
    for (std::size_t start = 0; start < n; ++start) {
        bool singleMatched = false;
        const std::size_t longest = std::min(maxPieceLength_, n - start);
        std::vector<char32_t> candidate;
        for (std::size_t length = 1; length <= longest; ++length) {
            candidate.push_back(scalars[start + length - 1]);
            const int id = idOf(unicode::fromCodePoints(candidate));
            if (id < 0) continue;
            singleMatched = singleMatched || length == 1;
            const float score = best[start] + pieces_[id].score;
            // Strictly greater: of equal paths the one whose last piece starts earliest stays.
            if (best[start + length] < score) {
                best[start + length] = score;
                back[start + length] = {id, start};
            }
        }
        // Without a one-scalar match this step still links start to start + 1, so every position
        // is reachable and the walk back can finish.
        if (!singleMatched && best[start + 1] < best[start] + unknownScore_) {
            best[start + 1] = best[start] + unknownScore_;
            back[start + 1] = {-1, start};
        }
    }

    std::vector<std::vector<int>> steps;
    // Runs from the end of the text to 0, so the steps are collected last first and reversed
    // below.
    for (std::size_t position = n; position > 0;) {
        const BackStep step = back[position];
        const std::size_t previous = step.token < 0 ? position - 1 : step.previous;
        steps.push_back(step.token < 0 ? byteFallbackIds(scalars[previous]) : std::vector<int>{step.token});
        position = previous;
    }
    std::vector<int> ids;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
        ids.insert(ids.end(), step->begin(), step->end());
    return ids;
}

} // namespace norvox
