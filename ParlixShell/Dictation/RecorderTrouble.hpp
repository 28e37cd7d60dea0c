#pragma once

#include <string_view>

namespace parlix {

// What went wrong with an open recording.
enum class RecorderTrouble {
    noBuffers,    // the device opened but no buffer came in time
    routeChanged, // the opened device went away, or the capture failed while it ran
};

// The case name, as log lines quote it.
constexpr std::string_view caseName(RecorderTrouble trouble) {
    return trouble == RecorderTrouble::noBuffers ? "noBuffers" : "routeChanged";
}

} // namespace parlix
