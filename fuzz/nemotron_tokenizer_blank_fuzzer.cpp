// The duplicate-blank test over a cached multilingual variant's "tokenizer.json" and
// "metadata.json". The input is the metadata text, a NUL byte, then the tokenizer text. Any
// input must give an answer, never an exception or a crash.
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const auto metadata = split == std::string_view::npos ? std::string_view("{}") : input.substr(0, split);
    const auto tokenizer = split == std::string_view::npos ? input : input.substr(split + 1);
    (void)norvox::StreamingNemotronMultilingualAsrManager::tokenizerTextHasCorruptBlankEntry(tokenizer, metadata);
    return 0;
}
