// The "metadata.json" of a multilingual streaming Nemotron variant, and the prompt lookup over
// the table it carries. The input is a language code, a line break, then the file. A fault must
// be the processing error for a top level that is not an object or the JSON library's parse
// error, never a crash.
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/NemotronMultilingualStreamingConfig.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const auto code = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    const auto text = newline == std::string_view::npos ? input : input.substr(newline + 1);
    try {
        const auto config = norvox::NemotronMultilingualStreamingConfig::parseMetadata(text);
        (void)config.chunkSamples();
        (void)config.promptId(std::string(code));
    } catch (const norvox::ASRError&) {
    } catch (const platform::Json::exception&) {
    }
    return 0;
}
