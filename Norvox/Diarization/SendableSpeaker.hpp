#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvox {

class Speaker;

// A plain snapshot of a speaker with an integer identifier, to hand to any thread. It carries
// neither the history, nor the update count, nor the permanence flag. Snapshots are equal when
// identifier and name are equal; the hash uses the identifier only.
struct SendableSpeaker {
    using Date = std::chrono::system_clock::time_point;

    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, Date createdAt,
                    Date updatedAt);

    // The speaker's identifier read as a decimal integer; an identifier that is none becomes the
    // absolute value of its string hash (stable within one process only).
    static SendableSpeaker from(const Speaker& speaker);
    // A string hash taken as a signed number, made non-negative; the most negative value has no
    // positive counterpart and becomes the largest.
    static std::int64_t absoluteHash(std::size_t hash);

    std::int64_t id;                  // see from()
    std::string name;                 // display name
    float duration;                   // speech attributed (seconds)
    std::vector<float> mainEmbedding; // the speaker's current embedding
    Date createdAt;
    Date updatedAt;

    // The name, or "Speaker #" and the identifier when the name is empty.
    std::string label() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

} // namespace norvox

template <> struct std::hash<norvox::SendableSpeaker> {
    std::size_t operator()(const norvox::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
