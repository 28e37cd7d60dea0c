#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "platform/core/JsonFwd.hpp"

#include <string>
#include <vector>

namespace norvox {

// The time span of one word, built from the timings of its tokens. A plain value.
struct WordTiming {
    std::string word;     // without the boundary marker and surrounding whitespace
    double startTime = 0; // start of the word's first token, seconds
    double endTime = 0;   // end of the word's last token, seconds

    friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

// JSON form: "word", "startTime", "endTime", all required.
void to_json(platform::Json& json, const WordTiming& timing);
void from_json(const platform::Json& json, WordTiming& timing);

// Groups token timings into words: a token that begins with U+2581 or a space opens a word,
// other tokens extend the current one; "<blank>", "<pad>" and empty tokens are skipped, and
// words that are blank after trimming are dropped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

} // namespace norvox
