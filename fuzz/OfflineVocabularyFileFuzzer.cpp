// Fuzz target: "vocab.json" files as the Paraformer, SenseVoice and Parakeet language-model sets
// read them (an array of pieces or an object of decimal ids). A bad file is a clear error,
// never a crash.
#include "Norvox/ASR/Offline/ArrayOrObjectVocabulary.hpp"
#include "Norvox/ASR/Offline/ParakeetLanguageModels.hpp"
#include "fuzz/FuzzInputFile.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInputFile input(data, size, "vocab.json");
    auto& files = platform::files::FileSystem::standard();
    try {
        (void)norvox::loadArrayOrObjectVocabulary(input.path().parent_path(), files);
    } catch (const std::exception&) {
    }
    try {
        (void)norvox::parakeetlanguage::loadVocabulary(input.path(), "Fuzz", norvox::AppLogger("Fuzz"), files);
    } catch (const std::exception&) {
    }
    return 0;
}
