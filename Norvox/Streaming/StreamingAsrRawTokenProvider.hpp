#pragma once

#include <string>
#include <vector>

namespace norvox {

// Exposes the vocabulary pieces of a streaming engine's tokens. Engines adopt it beside StreamingAsrManager;
// it is called like their other operations.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of every decoded token, in token order.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

} // namespace norvox
