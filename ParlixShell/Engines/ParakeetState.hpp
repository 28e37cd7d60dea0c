#pragma once

#include <ostream>
#include <string>

namespace parlix {

// The Parakeet adapter's state, reported to the shell on every change. A value; two states
// are equal only when their case and payload are.
struct ParakeetState {
    enum class Kind {
        downloading, // models are being fetched; `percent` done
        failed,      // the last download or load failed; `reason` says why
        missing,     // models not on disk, nothing in memory
        installed,   // models on disk, not loaded
        loading,     // models being loaded into a recognizer
        ready,       // a recognizer is loaded
    };

    Kind kind = Kind::missing;
    int percent = 0;    // whole percent, downloading only
    std::string reason; // failed only

    static ParakeetState downloading(int percent) { return {Kind::downloading, percent, {}}; }
    static ParakeetState failed(std::string reason) { return {Kind::failed, 0, std::move(reason)}; }
    static ParakeetState missing() { return {Kind::missing, 0, {}}; }
    static ParakeetState installed() { return {Kind::installed, 0, {}}; }
    static ParakeetState loading() { return {Kind::loading, 0, {}}; }
    static ParakeetState ready() { return {Kind::ready, 0, {}}; }

    friend bool operator==(const ParakeetState&, const ParakeetState&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ParakeetState& state);
};

} // namespace parlix
