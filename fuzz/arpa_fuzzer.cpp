// Feeds arbitrary bytes to the ARPA language-model reader as a file and scores a few words with
// what it loads: every input must give a model, never a crash.
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/ARPALanguageModel.hpp"
#include "Norvox/Vocabulary/ARPALineReader.hpp"
#include "tests/support/MemoryFile.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Malformed lines are logged one by one; keep the console quiet.
    norvox::AppLogger::setMirrorsToConsole(false);
    norvox::ARPALineReader reader(
        std::make_unique<testsupport::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)));
    const auto model = norvox::ARPALanguageModel::read(reader);
    for (const auto& [word, entry] : model.unigrams())
        model.score(word, word);
    model.score("hello", std::nullopt);
    return 0;
}
