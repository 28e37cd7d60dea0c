#pragma once

#include "platform/core/ByteRange.hpp"

#include <optional>
#include <string>

namespace norvox {

// One complete SSML element found in a text: its kind with its attribute values and content
// (all as written), and the byte range of the whole element in the text. A plain value.
struct SSMLParsedTag {
    struct TagType {
        enum class Kind { phoneme, sub, sayAs };
        Kind kind = Kind::phoneme;
        std::string alphabet{};              // phoneme: "ipa" when absent
        std::string ph{};                    // phoneme
        std::string alias{};                 // sub
        std::string interpretAs{};           // say-as
        std::optional<std::string> format{}; // say-as: absent when the attribute is
        std::string content{};               // the text between the tags
        bool operator==(const TagType&) const = default;
    };

    TagType type;
    platform::ByteRange range; // from the opening "<" to the end of the closing tag

    bool operator==(const SSMLParsedTag&) const = default;
};

} // namespace norvox
