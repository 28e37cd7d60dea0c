/*
 * Writes the protobuf bytes of a SentencePiece model, one length-delimited entry for each piece.
 * piece() builds an inner message, wraps it with lengthField() and appends it through raw(), which
 * also takes bytes of the caller's own. Entries stay in the order of the calls, and SentencePiece
 * numbers its pieces by that order.
 */
#include "tests/support/SentencePieceModelBytes.hpp"

#include <bit>

namespace testsupport {

std::vector<std::uint8_t> SentencePieceModelBytes::varint(std::uint64_t value) {
    std::vector<std::uint8_t> bytes;
    do {
        const auto low = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        bytes.push_back(value != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
    } while (value != 0);
    return bytes;
}

std::vector<std::uint8_t> SentencePieceModelBytes::lengthField(std::uint32_t field,
                                                               const std::vector<std::uint8_t>& payload) {
    // Wire type 2 means that a length and then that many bytes follow; for field 1 the tag is the
    // byte 0A.
    auto bytes = varint((static_cast<std::uint64_t>(field) << 3) | 2);
    const auto length = varint(payload.size());
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

SentencePieceModelBytes& SentencePieceModelBytes::piece(std::string_view text, float score) {
    auto message = lengthField(1, std::vector<std::uint8_t>(text.begin(), text.end()));
    // Tag of field 2 with wire type 5, a fixed 32-bit value (15 in hex); the score's bits follow,
    // lowest byte first.
    message.push_back((2 << 3) | 5);
    const auto bits = std::bit_cast<std::uint32_t>(score);
    for (int shift = 0; shift < 32; shift += 8)
        message.push_back(static_cast<std::uint8_t>(bits >> shift));
    message.insert(message.end(), {(3 << 3) | 0, 1}); // type NORMAL, which the reader skips
    return raw(lengthField(1, message));
}

SentencePieceModelBytes& SentencePieceModelBytes::raw(std::vector<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

} // namespace testsupport
