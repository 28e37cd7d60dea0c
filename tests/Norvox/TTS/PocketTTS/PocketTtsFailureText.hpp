#pragma once

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"

#include <functional>
#include <string>

namespace pockettest {

// The description of the PocketTTS error `call` throws; "no error" when it returns.
inline std::string failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const norvox::PocketTTSError& error) {
        return error.localizedDescription();
    }
    return "no error";
}

} // namespace pockettest
