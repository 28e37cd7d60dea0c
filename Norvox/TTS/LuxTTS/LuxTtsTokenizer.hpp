#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// Maps the phoneme strings of the LuxTTS front end to the ids of its text encoder, one
// Unicode scalar to one token, with the vocabulary of "tokens.txt" (a token, a tab and a
// decimal id per line). It adds no padding, start or end tokens.
// Thread safety: immutable after loading; any number of threads may encode at once.
class LuxTtsTokenizer {
public:
    // Reads and parses the file; every failure is LuxTtsError::tokenizerFailed.
    LuxTtsTokenizer(platform::files::FileSystem& files, const std::filesystem::path& tokensFile);
    // Parses the text of a tokens.txt file; failures as above.
    static LuxTtsTokenizer parse(std::string_view text);

    // The ids of the known scalars of `phonemes`, in order; unknown scalars are skipped and
    // listed once, sorted, in one warning.
    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // The ids of the known strings, in order; unknown strings are dropped silently.
    std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, std::int64_t>& tokenToId() const { return tokenToId_; }
    std::int64_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }

private:
    LuxTtsTokenizer(std::unordered_map<std::string, std::int64_t> tokenToId, std::int64_t padId);

    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_;
};

} // namespace norvox
