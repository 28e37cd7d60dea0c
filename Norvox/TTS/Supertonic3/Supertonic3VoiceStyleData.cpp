/*
 * Converts voice-style JSON to nested vectors and back. decode() builds each component by the same
 * routine, which throws at the first bad value, so a caller gets both components or none.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::Json;

Supertonic3VoiceStyleData::Component component(const Json& json) {
    Supertonic3VoiceStyleData::Component out;
    const auto& dims = json.at("dims");
    if (!dims.is_array()) throw Json::type_error::create(302, "style dims is not an array", &dims);
    for (const auto& dimension : dims) {
        const auto size = platform::jsonInteger(dimension, platform::WholeFractions::accepted);
        if (!size) throw Json::type_error::create(302, "style dimension is not a 64-bit integer", &dimension);
        out.dims.push_back(*size);
    }
    // Required even though it is only carried along: a missing or non-string type fails the
    // decoding.
    out.type = json.at("type").get<std::string>();
    for (const auto& batch : json.at("data")) {
        // The reference serves this batch only, since the next emplace_back may move the batches.
        auto& rows = out.data.emplace_back();
        for (const auto& row : batch) {
            auto& values = rows.emplace_back();
            for (const auto& value : row) {
                // Read as a double so that 1e39, finite there but above the float limit of about
                // 3.4e38, can still be recognised.
                const auto number = value.get<double>();
                // A number beyond the float range would become infinity in the style tensor (and
                // its conversion is undefined): checked before it is converted.
                if (!std::isfinite(number) || std::abs(number) > std::numeric_limits<float>::max()) {
                    throw Json::type_error::create(302, "style value out of float range", &value);
                }
                values.push_back(static_cast<float>(number));
            }
        }
    }
    return out;
}

// Writes the same three keys that component() reads, so encoded text can be decoded again.
Json encoded(const Supertonic3VoiceStyleData::Component& c) {
    return Json{{"data", c.data}, {"dims", c.dims}, {"type", c.type}};
}

} // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const auto json = Json::parse(text);
    // Braced initialisers run left to right, so when both components are bad the error is the one
    // for style_ttl.
    return {component(json.at("style_ttl")), component(json.at("style_dp"))};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return Json{{"style_ttl", encoded(styleTtl)}, {"style_dp", encoded(styleDp)}}.dump();
}

} // namespace norvox
