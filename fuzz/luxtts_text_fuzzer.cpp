// Any text through the LuxTTS front end (normaliser, tokens, clauses, fallbacks) on the small
// test lexicon: a phoneme string always comes back, never a crash.
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/support/LuxTtsFixtures.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto g2p =
        norvox::LuxTtsG2p::parse(testsupport::luxtts::tinyLexicon(), testsupport::luxtts::tinyAux());
    (void)g2p.phonemize(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
