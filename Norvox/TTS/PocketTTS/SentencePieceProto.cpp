/*
 * Reads the pieces of a SentencePiece model directly from its protobuf wire format. The outer loop
 * walks the top-level fields and passes each length-delimited field 1 to a second loop, which
 * picks out the text and the score. Both loops use the same bounds-checked cursor, and fields they
 * do not want are still consumed so that the next key is found. Malformed input ends the parse
 * with a ParseFailure, and no partial list is returned.
 */
#include "Norvox/TTS/PocketTTS/SentencePieceProto.hpp"

#include "platform/core/LittleEndian.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox::SentencePieceProto {
namespace {

[[noreturn]] void fail(ParseError error) { throw ParseFailure{error}; }

enum WireType : std::uint64_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// A cursor over [offset, end) of the file; every read is checked against `end`.
class WireReader {
public:
    WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return offset_ >= bytes_.size(); }

    // Base-128, least significant group first, at most ten bytes; of the tenth only bit 63 counts.
    std::uint64_t readVarint() {
        std::uint64_t value = 0;
        for (unsigned index = 0; index < 10; ++index) {
            if (atEnd()) fail(ParseError::unexpectedEnd);
            const std::uint8_t byte = bytes_[offset_++];
            // Each byte adds seven bits: AC 02 gives 0x2C + (2 << 7) = 300.
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
            if ((byte & 0x80) == 0) return value;
        }
        // Reached when the tenth byte still has its continuation bit set.
        fail(ParseError::invalidData);
    }

    // The next `count` bytes; a count past the end (however large) is unexpectedEnd.
    std::span<const std::uint8_t> take(std::uint64_t count) {
        // Compares with the bytes left instead of adding to the offset, since a huge count could
        // wrap the sum. offset_ never passes the size, so the subtraction cannot underflow.
        if (count > bytes_.size() - offset_) fail(ParseError::unexpectedEnd);
        const auto field = bytes_.subspan(offset_, static_cast<std::size_t>(count));
        offset_ += field.size();
        return field;
    }

    // Skips a field of `wireType` whose key was read; its length-delimited bytes are returned.
    std::span<const std::uint8_t> readField(std::uint64_t wireType) {
        switch (wireType) {
        case varint: readVarint(); return {};
        case fixed64: return take(8);
        case lengthDelimited: return take(readVarint());
        case fixed32: return take(4);
        // Wire types 3, 4, 6 and 7 end the parse, because no length is known by which to skip
        // them.
        default: fail(ParseError::invalidData);
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The reader covers only this message's bytes, so a bad inner length cannot run into the next
// piece. Absent fields keep the defaults of Piece, and a repeated field overwrites the earlier
// value.
Piece parsePiece(std::span<const std::uint8_t> message) {
    Piece piece;
    WireReader reader(message);
    while (!reader.atEnd()) {
        // The low three bits are the wire type and the rest the field number: 0x0A is field 1,
        // length-delimited, and 0x15 is field 2, fixed32.
        const std::uint64_t key = reader.readVarint();
        const std::uint64_t wireType = key & 7;
        const std::uint64_t field = key >> 3;
        const auto bytes = reader.readField(wireType);
        // The wire type is tested along with the number, so a known field in another encoding is
        // skipped like an unknown one.
        if (field == 1 && wireType == lengthDelimited) {
            std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!platform::unicode::isValidUtf8(text)) fail(ParseError::invalidUtf8);
            piece.piece = std::move(text);
        } else if (field == 2 && wireType == fixed32) {
            // take(4) has already ensured the four bytes that this read needs.
            piece.score = platform::littleEndian::f32(bytes, 0);
        }
    }
    return piece;
}

} // namespace

std::string describe(ParseError error) {
    switch (error) {
    case ParseError::invalidData: return "invalidData";
    case ParseError::unexpectedEnd: return "unexpectedEnd";
    case ParseError::invalidUtf8: return "invalidUtf8";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

std::vector<Piece> parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    WireReader reader(data);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.readVarint();
        const std::uint64_t wireType = key & 7;
        const auto bytes = reader.readField(wireType);
        // Pieces are appended in file order, so a piece's index is its position among these
        // entries. Input with no such field, including empty input, gives an empty list.
        if ((key >> 3) == 1 && wireType == lengthDelimited) pieces.push_back(parsePiece(bytes));
    }
    return pieces;
}

} // namespace norvox::SentencePieceProto
