// Fuzz target: Base64 text. Every input decodes; re-encoding what was decoded and decoding
// again must give the same bytes.
#include "platform/core/Base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Decodes the raw input, turns the resulting bytes back into text with its own encoder, and aborts
// if a second decode differs from the first.
std::string encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint32_t>(bytes[i]) << 16) |
                                    (i + 1 < bytes.size() ? static_cast<std::uint32_t>(bytes[i + 1]) << 8 : 0) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        // A last group of one or two bytes gives two or three characters and no "=" padding: the
        // single byte 0x4D becomes "TQ".
        const std::size_t characters = std::min<std::size_t>(bytes.size() - i, 3) + 1;
        for (std::size_t k = 0; k < characters; ++k)
            text += alphabet[(group >> (18 - 6 * k)) & 63];
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = platform::Base64::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    // Compares bytes, not text, so input spelled differently from the encoder's output is no
    // failure.
    if (platform::Base64::decode(encode(bytes)) != bytes) std::abort();
    return 0;
}
