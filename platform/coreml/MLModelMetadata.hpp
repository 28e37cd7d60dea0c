#pragma once

#include <map>
#include <string>

namespace platform::coreml {

// What a bundle says about its model; every text may be empty.
struct MLModelMetadata {
    std::string author;
    std::string shortDescription;
    std::string version;
    std::string license;
    std::map<std::string, std::string> creatorDefined; // free key-value pairs of the model's creator

    friend bool operator==(const MLModelMetadata&, const MLModelMetadata&) = default;
};

} // namespace platform::coreml
