#pragma once

#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "platform/core/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// Crash-safety drafts: a finished recording sealed to disk before recognition, so that a crash
// or a hung recognizer loses nothing. Each draft is an object of the draft store whose payload
// is the meta JSON's length (u32, little-endian), the meta JSON, then the 16 kHz mono samples
// as little-endian 32-bit floats. Keeps no state beyond its store; safe from any thread, with
// one writer per draft at a time.
class Drafts {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The description of a recording.
    struct Meta {
        TimePoint at;                      // when the draft was first written
        double seconds = 0;                // the recording's duration, seconds
        std::string language;              // the recognition language setting; empty means automatic
        bool translating = false;          // a translation target was set
        std::optional<std::int64_t> tries; // recovery attempts that gave no text; absent if never retried

        friend bool operator==(const Meta&, const Meta&) = default;
    };

    struct Draft {
        platform::Uuid id;
        Meta meta;
        std::vector<float> samples;
    };

    // The outcome of opening a draft.
    struct Opened {
        enum class Case {
            draft,  // a description and at least one sample
            hollow, // a readable description and no audio
            closed, // missing, not openable, or malformed
        };
        Case kind = Case::closed;
        std::optional<Draft> draft; // present only for Case::draft
    };

    explicit Drafts(ArchiveStore store) : store_(std::move(store)) {}

    const ArchiveStore& store() const { return store_; }

    // Seals a new draft; its UUID, or nothing when storing failed (the store logged why).
    std::optional<platform::Uuid> write(std::span<const float> samples, double seconds, std::string_view language,
                                        bool translating);
    Opened open(const platform::Uuid& id) const;
    // Seals the draft again under the same UUID with a changed description.
    bool rewrite(const platform::Uuid& id, const Meta& meta, std::span<const float> samples);
    // The drafts on disk, oldest modification first.
    std::vector<ArchiveStore::Entry> pending() const;

    // The plaintext the store seals; nothing when the meta cannot be encoded.
    static std::optional<ArchiveStore::Bytes> payload(const Meta& meta, std::span<const float> samples);
    // Reads a payload back (the plaintext of an opened envelope), logging why it is not a draft.
    static Opened decode(const platform::Uuid& id, std::span<const std::uint8_t> payload);

private:
    ArchiveStore store_;
};

} // namespace parlix
