#pragma once

#include <array>
#include <string>

namespace norvox {

// How one inference pass declares the window's valid length to the models: a set of flags.
// The empty set is the normal pass. A plain value.
struct InferenceLengthPolicy {
    int rawValue = 0;

    static constexpr int encoderFullFlag = 1;      // the encoder's "mel_length" is the full mel length
    static constexpr int preprocessorFullFlag = 2; // "audio_length" is the window's full sample count
    static constexpr int trimmedTailFlag = 4;      // the last 3200 samples (at least 2 s kept) are cut off

    static constexpr InferenceLengthPolicy encoderFull() { return {encoderFullFlag}; }
    static constexpr InferenceLengthPolicy preprocessorFull() { return {preprocessorFullFlag}; }
    static constexpr InferenceLengthPolicy trimmedTail() { return {trimmedTailFlag}; }

    constexpr bool contains(InferenceLengthPolicy member) const {
        return (rawValue & member.rawValue) == member.rawValue;
    }
    constexpr InferenceLengthPolicy operator|(InferenceLengthPolicy other) const { return {rawValue | other.rawValue}; }
    // "encoderFull+trimmedTail"; "actual" for the empty set.
    std::string description() const;

    friend constexpr bool operator==(InferenceLengthPolicy, InferenceLengthPolicy) = default;
};

} // namespace norvox
