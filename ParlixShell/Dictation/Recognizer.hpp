#pragma once

#include "ParlixShell/Dictation/RecognitionRequest.hpp"

#include <optional>
#include <string>
#include <vector>

namespace parlix {

// Turns a finished 16 kHz recording into text.
//
// Thread safety: both operations are called on background queues and may block them.
class Recognizer {
public:
    virtual ~Recognizer() = default;

    // The text heard; throws when the engine fails.
    virtual std::string recognise(std::vector<float> samples, const RecognitionRequest& request) = 0;
    // What keeps recognition from working (a missing model file); none: nothing known.
    virtual std::optional<std::string> failureCause() = 0;
};

} // namespace parlix
