#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

#include "platform/core/Json.hpp"

#include <cmath>

namespace norvox {
namespace {

using platform::Json;

Supertonic3VoiceStyleData::Component component(const Json& json) {
    Supertonic3VoiceStyleData::Component out;
    out.dims = json.at("dims").get<std::vector<std::int64_t>>();
    out.type = json.at("type").get<std::string>();
    for (const auto& batch : json.at("data")) {
        auto& rows = out.data.emplace_back();
        for (const auto& row : batch) {
            auto& values = rows.emplace_back();
            for (const auto& value : row) {
                const auto number = value.get<double>();
                // A number beyond the float range would become infinity in the style tensor.
                if (!std::isfinite(static_cast<float>(number))) {
                    throw Json::type_error::create(302, "style value out of float range", &value);
                }
                values.push_back(static_cast<float>(number));
            }
        }
    }
    return out;
}

Json encoded(const Supertonic3VoiceStyleData::Component& c) {
    return Json{{"data", c.data}, {"dims", c.dims}, {"type", c.type}};
}

} // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const auto json = Json::parse(text);
    return {component(json.at("style_ttl")), component(json.at("style_dp"))};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return Json{{"style_ttl", encoded(styleTtl)}, {"style_dp", encoded(styleDp)}}.dump();
}

} // namespace norvox
