#pragma once

#include "platform/core/JsonFwd.hpp"

#include <string>

namespace norvox {

// The time span of one recognised token. A plain value.
struct TokenTiming {
    std::string token;    // the vocabulary piece, word-boundary marker included
    int tokenId = 0;      // vocabulary id
    double startTime = 0; // seconds from the start of the audio
    double endTime = 0;   // seconds
    float confidence = 0; // the token's confidence

    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

// JSON form: "token", "tokenId", "startTime", "endTime", "confidence", all required.
void to_json(platform::Json& json, const TokenTiming& timing);
void from_json(const platform::Json& json, TokenTiming& timing);

} // namespace norvox
