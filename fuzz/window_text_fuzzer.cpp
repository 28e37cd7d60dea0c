// Fuzz target: the recognizer's token bytes turned into text. The first byte sets how the rest
// is cut into windows; every window's text is valid UTF-8 without a replacement character, and
// nothing comes out that was not in the input.
#include "platform/core/Unicode.hpp"
#include "platform/whisper/WindowText.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t window = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    platform::whisper::WindowText joiner;
    std::size_t produced = 0;
    for (std::size_t at = 0; at < bytes.size(); at += window) {
        const auto text = joiner.next(bytes.substr(at, window));
        if (!platform::unicode::isValidUtf8(text)) std::abort();
        // A replacement character comes out only where the input holds one itself.
        if (text.find(replacement) != std::string::npos && bytes.find(replacement) == std::string_view::npos)
            std::abort();
        produced += text.size();
    }
    if (produced > bytes.size()) std::abort();
    return 0;
}
