// Fuzz target: the messages the island's page posts to the application, one JSON body per
// line, delivered in order to an application on fakes. Any body, in any order, is an action
// or nothing, never a crash.
#include "fuzz/IslandOnFakes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> messages;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        messages.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    fuzz::runIsland({}, messages);
    return 0;
}
