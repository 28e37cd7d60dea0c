// Fuzz target: the recognizer's vocabulary file (a JSON array of pieces, or an object from
// decimal id to piece). A bad file is a load error, never a crash.
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "fuzz/FuzzInputFile.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInputFile input(data, size, "parakeet_vocab.json");
    try {
        (void)norvox::AsrModels::parseVocabulary(input.path(), platform::files::FileSystem::standard());
    } catch (const std::exception&) {
    }
    return 0;
}
