/*
 * Converts one token's timing to and from JSON, with all five members required on reading. The id
 * is read as a 64-bit integer and checked before it is narrowed.
 */
#include "Norvox/ASR/Common/TokenTiming.hpp"

#include "Norvox/ASR/Common/JsonFields.hpp"

#include <limits>

namespace norvox {

void to_json(platform::Json& json, const TokenTiming& timing) {
    json = platform::Json::object();
    json["token"] = timing.token;
    json["tokenId"] = timing.tokenId;
    json["startTime"] = jsonfields::number(timing.startTime);
    json["endTime"] = jsonfields::number(timing.endTime);
    json["confidence"] = jsonfields::number(timing.confidence);
}

void from_json(const platform::Json& json, TokenTiming& timing) {
    const auto tokenId = jsonfields::readInteger(json, "tokenId");
    // Without this check an id such as 3000000000 would change its value in the cast to int below.
    if (tokenId < std::numeric_limits<int>::min() || tokenId > std::numeric_limits<int>::max()) {
        throw platform::Json::out_of_range::create(406, "tokenId out of range", &json);
    }
    // Values are matched to fields by position and must follow the struct's declaration order.
    timing = TokenTiming{jsonfields::readString(json, "token"), static_cast<int>(tokenId),
                         jsonfields::readDouble(json, "startTime"), jsonfields::readDouble(json, "endTime"),
                         static_cast<float>(jsonfields::readDouble(json, "confidence"))};
}

} // namespace norvox
