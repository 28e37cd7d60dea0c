/*
 * Checks the reader of SentencePiece model files against byte sequences assembled by hand.
 * SentencePieceModelBytes builds the protobuf fields, and parse turns them into pieces or throws a
 * ParseFailure. Good input is compared as a whole list, and damaged input by its error code
 * through parseErrorOf.
 */
#include "Norvox/TTS/PocketTTS/SentencePieceProto.hpp"

#include "tests/support/SentencePieceModelBytes.hpp"

#include <gtest/gtest.h>

namespace proto = norvox::SentencePieceProto;
using Bytes = std::vector<std::uint8_t>;
using testsupport::SentencePieceModelBytes;

namespace {

proto::ParseError parseErrorOf(const Bytes& bytes) {
    try {
        proto::parse(bytes);
    } catch (const proto::ParseFailure& failure) {
        return failure.error;
    }
    // Recorded as a failure because the default value returned next could happen to equal the
    // error the caller expects.
    ADD_FAILURE() << "parsed without error";
    return {};
}

} // namespace

TEST(SentencePieceProto, ReadsPiecesInOrderAndSkipsOtherFields) {
    SentencePieceModelBytes model;
    // A tag is the field number shifted left by 3 plus the wire type. Each foreign field has a
    // different type, so the reader must know the size of each to find the next piece; the varint
    // AC 02, for example, takes two bytes and means 300.
    model
        .raw({(3 << 3) | 0, 0xAC, 0x02}) // a varint field
        .piece("<unk>", 0)
        .raw(SentencePieceModelBytes::lengthField(2, {1, 2, 3})) // trainer settings
        .raw({(4 << 3) | 1, 1, 2, 3, 4, 5, 6, 7, 8})             // a fixed64 field
        .piece("\u2581hello", -1.5F)
        .raw({(5 << 3) | 5, 0, 0, 0, 0}) // a fixed32 field
        .piece("é", -3.25F);
    const std::vector<proto::Piece> expected{{"<unk>", 0}, {"\u2581hello", -1.5F}, {"é", -3.25F}};
    EXPECT_EQ(proto::parse(model.bytes()), expected);
    EXPECT_TRUE(proto::parse({}).empty());
}

TEST(SentencePieceProto, PieceFieldsDefaultAndLaterOnesWin) {
    // Field 1 is used on two levels: in the file it holds a piece, and inside a piece it holds the
    // text. The score is field 2 and defaults to 0, as the missing text defaults to empty.
    const Bytes textOnly = SentencePieceModelBytes::lengthField(1, {'a', 'b'});
    Bytes twice = SentencePieceModelBytes::lengthField(1, {'x'});
    const Bytes second = SentencePieceModelBytes::lengthField(1, {'y'});
    twice.insert(twice.end(), second.begin(), second.end());
    twice.insert(twice.end(), {(2 << 3) | 5, 0x00, 0x00, 0x80, 0x3F}); // 1.0F
    SentencePieceModelBytes model;
    model.raw(SentencePieceModelBytes::lengthField(1, textOnly))
        .raw(SentencePieceModelBytes::lengthField(1, {}))
        .raw(SentencePieceModelBytes::lengthField(1, twice));
    const std::vector<proto::Piece> expected{{"ab", 0}, {"", 0}, {"y", 1.0F}};
    EXPECT_EQ(proto::parse(model.bytes()), expected);
}

TEST(SentencePieceProto, DamagedFilesFailWithTheirFault) {
    const auto pieceWith = [](const Bytes& message) { return SentencePieceModelBytes::lengthField(1, message); };
    struct Case {
        const char* name;
        Bytes bytes;
        proto::ParseError error;
    };
    // The 2^64 - 1 length would wrap around if added to a position, so it has to be compared with
    // the bytes left. A 64-bit varint takes at most ten bytes, which makes eleven high-bit bytes
    // invalid data, while two mean that the input ended early.
    const std::vector<Case> table{
        {"text C3 28", pieceWith(SentencePieceModelBytes::lengthField(1, {0xC3, 0x28})),
         proto::ParseError::invalidUtf8},
        {"wire type 3", {(1 << 3) | 3}, proto::ParseError::invalidData},
        {"wire type 7 in a piece", pieceWith({(2 << 3) | 7}), proto::ParseError::invalidData},
        {"length past the end", {(1 << 3) | 2, 5, 0, 0}, proto::ParseError::unexpectedEnd},
        {"length of 2^64 - 1",
         {(1 << 3) | 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         proto::ParseError::unexpectedEnd},
        {"ten high-bit varint bytes", Bytes(11, 0x80), proto::ParseError::invalidData},
        {"varint cut short", {0x80, 0x80}, proto::ParseError::unexpectedEnd},
        {"fixed64 cut short", {(2 << 3) | 1, 1, 2, 3}, proto::ParseError::unexpectedEnd},
        {"score cut short inside its piece", pieceWith({(2 << 3) | 5, 0, 0}), proto::ParseError::unexpectedEnd},
        // The inner length reaches past the piece message although the file has bytes left.
        {"inner length past its piece",
         [&] {
             // The inner text claims 3 bytes but its piece holds only 'a'; the 'b' and 'c' added
             // after it would make up the number if the limit were the end of the file.
             Bytes bytes = pieceWith({(1 << 3) | 2, 3, 'a'});
             bytes.insert(bytes.end(), {'b', 'c'});
             return bytes;
         }(),
         proto::ParseError::unexpectedEnd},
    };
    for (const auto& row : table) {
        EXPECT_EQ(parseErrorOf(row.bytes), row.error) << row.name;
    }
}
