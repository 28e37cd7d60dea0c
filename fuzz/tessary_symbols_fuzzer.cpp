// IPA text handed to the Tessary symbol table (any bytes): every identifier is in the table and
// the interspersed form has the blank at every even position.
#include "Norvox/TTS/Tessary/TessarySymbols.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto ids = norvox::TessarySymbols::sequence(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto count = static_cast<std::int32_t>(norvox::TessarySymbols::symbols().size());
    for (const auto id : ids)
        if (id < 0 || id >= count || id == 174) std::abort();
    const auto spaced = norvox::TessarySymbols::intersperse(ids);
    if (spaced.size() != 2 * ids.size() + 1) std::abort();
    for (std::size_t i = 0; i < spaced.size(); i += 2)
        if (spaced[i] != 0) std::abort();
    return 0;
}
