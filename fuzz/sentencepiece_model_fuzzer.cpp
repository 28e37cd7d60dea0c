// SentencePiece ".model" bytes: a damaged file must fail with the reader's parse error, never
// crash or over-read; whatever parses must also build a tokenizer that encodes a short text.
#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const norvox::SentencePieceTokenizer tokenizer(std::span<const std::uint8_t>(data, size));
        (void)tokenizer.encode("Hello w\u00F6rld, <0x41>!");
    } catch (const norvox::SentencePieceProto::ParseFailure&) {
        // Not a model file.
    }
    return 0;
}
