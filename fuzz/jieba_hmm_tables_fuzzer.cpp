// Segmentation table bytes: the first two bytes give the lengths of the start and transition
// data, the rest after them is the emission data; a refused set must be the tables' LoadError,
// an accepted one must segment and encode.
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmm.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span bytes(data + 2, size - 2);
    const auto startSize = std::min<std::size_t>(data[0], bytes.size());
    const auto transSize = std::min<std::size_t>(data[1], bytes.size() - startSize);
    try {
        auto tables = norvox::MandarinJiebaHmmTables::parse(bytes.first(startSize), bytes.subspan(startSize, transSize),
                                                            bytes.subspan(startSize + transSize));
        (void)tables.encoded();
        const norvox::MandarinJiebaHmm model(std::move(tables));
        (void)model.segment("我爱北京天安门的龘");
    } catch (const norvox::MandarinJiebaHmmTables::LoadError&) {
        // A refused file.
    }
    return 0;
}
