// Fuzz target: settings.json as the application finds it at start-up. Any content starts the
// application on fakes, places the island and opens every sheet that reads settings; a value
// of the wrong type or out of range is that setting's default, never a crash.
#include "fuzz/IslandOnFakes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0; // no settings file is the start the other targets run
    static const std::vector<std::string> messages = {
        R"({"action": "prefs"})",
        R"({"action": "language_list"})",
        R"({"action": "history"})",
        R"({"action": "expand"})",
        R"({"action": "need_width", "width": 300, "name": "expanded"})",
        R"({"action": "record"})",
        R"({"action": "record"})",
    };
    fuzz::runIsland(std::string_view(reinterpret_cast<const char*>(data), size), messages);
    return 0;
}
