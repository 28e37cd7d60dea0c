#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Builds the protobuf bytes of a SentencePiece model file piece by piece, so that tests make
// the vocabulary they need ("<0xC3>" byte pieces, ties, odd scores) and damaged files.
class SentencePieceModelBytes {
public:
    // Appends one piece message (text field 1, score field 2, type field 3 as in real files).
    SentencePieceModelBytes& piece(std::string_view text, float score);
    // Appends raw bytes at the top level (another field, a broken key, ...).
    SentencePieceModelBytes& raw(std::vector<std::uint8_t> bytes);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // A base-128 varint.
    static std::vector<std::uint8_t> varint(std::uint64_t value);
    // A length-delimited field: key, length, then the payload.
    static std::vector<std::uint8_t> lengthField(std::uint32_t field, const std::vector<std::uint8_t>& payload);

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace testsupport
