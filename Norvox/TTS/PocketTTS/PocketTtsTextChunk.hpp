#pragma once

#include <string>

namespace norvox::PocketTtsSynthesizer {

// One planned piece of a text, before normalisation. A plain value; not synchronised.
struct TextChunk {
    std::string text;           // cleaned text of the chunk, not yet normalised
    bool isMidSentence = false; // the chunk continues a sentence an earlier chunk began

    bool operator==(const TextChunk&) const = default;
};

} // namespace norvox::PocketTtsSynthesizer
