/*
 * Joins token timings into word timings and converts the latter to and from JSON. The grouping
 * makes one pass with a single open word, which is emitted when the next word begins or the input
 * ends.
 */
#include "Norvox/ASR/Common/WordTiming.hpp"

#include "Norvox/ASR/Common/JsonFields.hpp"
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/Foundation/WordBoundaryMark.hpp"

namespace norvox {

void to_json(platform::Json& json, const WordTiming& timing) {
    json = platform::Json::object();
    json["word"] = timing.word;
    json["startTime"] = jsonfields::number(timing.startTime);
    json["endTime"] = jsonfields::number(timing.endTime);
}

void from_json(const platform::Json& json, WordTiming& timing) {
    timing = WordTiming{jsonfields::readString(json, "word"), jsonfields::readDouble(json, "startTime"),
                        jsonfields::readDouble(json, "endTime")};
}

// "▁hel" at 0.0 to 0.2 followed by "lo" at 0.2 to 0.4 gives "hello" at 0.0 to 0.4.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    // Does not reset the open word, so each call must be followed by a new assignment or by the
    // return, or the word would be emitted twice.
    const auto flush = [&] {
        auto word = texttrimming::trimmingWhitespaces(current.word);
        if (!word.empty()) words.push_back({std::move(word), current.startTime, current.endTime});
    };
    for (const auto& timing : tokenTimings) {
        const std::string_view token = timing.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        if (token.starts_with(wordBoundaryMark) || token.starts_with(' ')) {
            flush();
            const auto markerSize = token.front() == ' ' ? 1 : wordBoundaryMark.size();
            // A token that is only a marker leaves the word empty; the next unmarked token then
            // takes the last branch and sets its own start time.
            current = {std::string(token.substr(markerSize)), timing.startTime, timing.endTime};
        } else if (!current.word.empty()) {
            current.word += token;
            current.endTime = timing.endTime;
        } else {
            flush();
            current = {std::string(token), timing.startTime, timing.endTime};
        }
    }
    // No later token closes the last word, so it is emitted here.
    flush();
    return words;
}

} // namespace norvox
