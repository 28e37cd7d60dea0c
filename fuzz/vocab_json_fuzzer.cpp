// Feeds arbitrary bytes to the reader of a CTC model folder's "vocab.json": every input must
// give a vocabulary or a LocalizedError, never a crash.
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        norvox::CtcModels::parseVocabulary(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const platform::LocalizedError&) {
    }
    return 0;
}
