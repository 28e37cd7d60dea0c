#pragma once

#include "platform/core/ByteRange.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A regular expression in ICU syntax over UTF-8 text, compiled once and then shared: keep it
// in a function-local static so the first use compiles it. Matches and their capture groups
// come back as byte ranges of the text searched; an invalid UTF-8 sequence in that text is
// matched as U+FFFD.
// Thread safety: immutable after construction; any number of threads may search with one
// Regex at once (each search makes its own matcher).
class Regex {
public:
    struct Options {
        bool caseInsensitive = false; // letters match regardless of case (full Unicode case folding)
        bool multiline = false;       // "^" and "$" match at every line start and end, not only the text's
    };

    // One match: group 0 is the whole match, groups 1 ... groupCount() the capture groups.
    class Match {
    public:
        explicit Match(std::vector<std::optional<ByteRange>> groups) : groups_(std::move(groups)) {}
        ByteRange range() const { return *groups_.front(); }
        std::size_t groupCount() const { return groups_.size() - 1; }
        // The range of group `index`; none when the group took no part in the match or there is no such group.
        std::optional<ByteRange> group(std::size_t index) const {
            return index < groups_.size() ? groups_[index] : std::nullopt;
        }

    private:
        std::vector<std::optional<ByteRange>> groups_;
    };

    // Throws std::invalid_argument naming the pattern and ICU's reason when it does not compile.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const { return pattern_; }

    // The first match that starts at or after byte `from` (clamped to the text), or none.
    std::optional<Match> firstMatch(std::string_view text, std::size_t from = 0) const;
    // Every match, left to right, each search starting where the last match ended (after an
    // empty match, one character further).
    std::vector<Match> allMatches(std::string_view text) const;

private:
    std::string pattern_;
    struct Compiled; // the ICU pattern
    std::unique_ptr<Compiled> compiled_;
};

} // namespace platform
