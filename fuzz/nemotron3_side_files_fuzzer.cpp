// Fuzz target: the Nemotron 3 side files and weights marker. Every input decodes to exactly
// one float per whole 4 bytes, bit for bit, and a marker reads as text or as no tag.
#include "Norvox/Diarization/Nemotron3/Nemotron3Models.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto values = norvox::Nemotron3Models::sideFileFloats(bytes);
    if (values.size() != size / 4) std::abort();
    if (!values.empty() && std::memcmp(values.data(), data, values.size() * 4) != 0) std::abort();
    const auto tag = norvox::Nemotron3Models::markerTag(bytes);
    if (tag && tag->size() > size) std::abort();
    return 0;
}
