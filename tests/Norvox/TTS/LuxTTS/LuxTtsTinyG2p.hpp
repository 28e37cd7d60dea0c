#pragma once

#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/support/LuxTtsFixtures.hpp"

namespace luxttstest {

// The converter of the fixtures' tiny lexicon and tables, parsed once.
inline const norvox::LuxTtsG2p& tiny() {
    static const auto g2p =
        norvox::LuxTtsG2p::parse(testsupport::luxtts::tinyLexicon(), testsupport::luxtts::tinyAux());
    return g2p;
}

} // namespace luxttstest
