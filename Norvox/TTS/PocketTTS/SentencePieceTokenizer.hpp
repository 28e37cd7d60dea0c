#pragma once

#include "Norvox/TTS/PocketTTS/SentencePieceProto.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The PocketTTS text tokenizer: a SentencePiece unigram vocabulary and a Viterbi search over it,
// with byte pieces ("<0xC3>") for characters no piece covers. There is no unknown id: a
// character without pieces or byte pieces is dropped. Applies no normaliser of the model.
// Immutable after construction; const members are thread-safe.
class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseFailure for a malformed model file.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

    // The token ids of `text`: spaces become "▁" and one "▁" goes in front. Never fails.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // Largest piece length in Unicode scalars; 0 for an empty vocabulary.
    std::size_t maxPieceLength() const { return maxPieceLength_; }
    // Score of one unknown step: min(0, smallest finite piece score) - 10.
    float unknownScore() const { return unknownScore_; }

private:
    // The ids of the byte pieces of the scalar's UTF-8 bytes; none if any byte lacks a piece.
    std::vector<int> byteFallbackIds(char32_t scalar) const;
    // The id of the piece whose text is canonically equal to `candidate`, or -1.
    int idOf(const std::string& candidate) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int> pieceToId_; // NFC text to id; the later id wins
    std::size_t maxPieceLength_ = 0;
    std::map<std::uint8_t, int> byteToId_;
    float unknownScore_ = -10;
};

} // namespace norvox
