#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Reads the vocabulary (piece texts and scores) of a SentencePiece ".model" file straight from
// the protobuf wire format. Only the repeated pieces field is decoded; trainer and normaliser
// settings are skipped. Stateless; thread-safe.
namespace SentencePieceProto {

// One vocabulary entry; its token id is its position in the file.
struct Piece {
    std::string piece; // UTF-8; empty when the message has no text field
    float score = 0;   // log-probability; 0 when the message has no score field
    bool operator==(const Piece&) const = default;
};

// Why a model file could not be read. Carries no text of its own.
enum class ParseError { invalidData, unexpectedEnd, invalidUtf8 };

// "invalidData", "unexpectedEnd", "invalidUtf8": the case name, as error texts quote it.
std::string describe(ParseError error);

// The exception `parse` throws.
struct ParseFailure {
    ParseError error;
};

// The pieces in file order; an empty file gives none. Throws ParseFailure at the first fault,
// leaving no partial vocabulary.
std::vector<Piece> parse(std::span<const std::uint8_t> data);

} // namespace SentencePieceProto
} // namespace norvox
