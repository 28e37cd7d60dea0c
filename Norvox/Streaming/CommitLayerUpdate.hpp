#pragma once

#include "Norvox/Streaming/CommitReason.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace norvox {

// One state of the commit layer as published: the committed text, the tentative ghost tail and
// both together. A plain value.
struct CommitLayerUpdate {
    std::string committedText;                       // all committed text so far
    std::string ghostText;                           // the tail the next partial text may still rewrite
    std::string totalText;                           // committed text directly followed by the ghost text
    std::optional<CommitReason> lastCommitReason;    // why this step committed; none when it did not
    std::chrono::system_clock::time_point timestamp; // when the update was made (the layer's clock)

    friend bool operator==(const CommitLayerUpdate&, const CommitLayerUpdate&) = default;
};

} // namespace norvox
