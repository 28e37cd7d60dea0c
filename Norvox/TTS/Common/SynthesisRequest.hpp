#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvox {

// What a caller asks of one synthesis through TtsEngine. Each field is taken by the engines
// that take it per request and left to the engine's own default when unset; an engine that
// fixes a setting when it is made (or has no such setting) does not read the field.
struct SynthesisRequest {
    std::optional<std::string> voice;                    // a voice or speaker the engine names
    std::optional<float> speed;                          // speaking rate, 1 = normal
    std::optional<std::uint64_t> seed;                   // the noise seed
    std::optional<std::string> language;                 // a language code the engine knows
    std::optional<std::filesystem::path> referenceAudio; // a voice prompt recording
    std::optional<std::string> referenceText;            // the words spoken in it
};

// The value of a request field an engine cannot do without; std::invalid_argument naming the
// field when it is unset.
template <typename T> const T& requiredField(const std::optional<T>& field, std::string_view name) {
    if (!field) throw std::invalid_argument("The speech-synthesis request needs " + std::string(name));
    return *field;
}

} // namespace norvox
