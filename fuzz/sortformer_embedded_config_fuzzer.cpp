// The streaming geometry a Sortformer model carries in its creator-defined metadata: the lines of
// the input are the texts of the five keys, in order. Parsing never fails; a value it accepts
// must be the decimal integer the text spells.
#include "Norvox/Diarization/SortformerModels.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const keys[] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len",
                                       "spkcache_len"};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> metadata;
    for (const char* key : keys) {
        if (text.empty()) break;
        const auto end = text.find('\n');
        metadata[key] = std::string(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    const auto parsed = norvox::SortformerModels::EmbeddedConfig::parse(metadata);
    if (parsed && std::strtoll(metadata.at("chunk_len").c_str(), nullptr, 10) != parsed->chunkLen) std::abort();
    return 0;
}
