// Feeds arbitrary bytes to the reader of "tokenizer.json" and encodes a few texts with what it
// accepts: every input must give a tokenizer or a LocalizedError, never a crash.
#include "Norvox/Vocabulary/BpeTokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto tokenizer = norvox::BpeTokenizer::parse(bytes);
        for (std::string_view text : {"", "sun flower", "A\tB  c\xE2\x80\xA8", "\xFF\xFE"}) {
            tokenizer.encode(text, false, true);
            tokenizer.encode(text, false, false);
        }
        tokenizer.encode(bytes.substr(0, 64), false, true);
    } catch (const platform::LocalizedError&) {
    }
    return 0;
}
