#pragma once

#include "Norvox/Vocabulary/ARPAError.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace norvox {

class ARPALineReader;

// A word-level back-off language model from an ARPA text file: its unigram and bigram
// sections, with every probability turned from base-10 into natural logarithms at load time.
// It scores a word given the word before it, backing off to the unigram. Words compare as exact
// strings. A value; once loaded only read, by any number of threads at once.
class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0; // natural log of the probability
        float backoff = 0; // natural log of the back-off weight; 0 when the file gives none

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr float log10ToNat = 2.3025851f; // ln 10
    static constexpr float unkLogProb = -23.026f;   // any word without a unigram

    ARPALanguageModel() = default;

    // Reads the file in 65536-byte chunks. A file that cannot be opened (or is a folder) throws
    // ARPAError::cannotOpen; a read error is thrown as it comes. A line whose first tab-separated
    // field is not a number, or that is not valid UTF-8, is logged at warning level
    // ("Skipping malformed ARPA line: " and the line, bad bytes shown as U+FFFD) and skipped.
    static ARPALanguageModel load(const std::filesystem::path& url, platform::files::FileSystem& files);
    // The same over any line source.
    static ARPALanguageModel read(ARPALineReader& reader);

    // The bigram's own log-probability when there is one, else the previous word's back-off
    // plus the word's unigram log-probability (unkLogProb for an unknown word).
    float score(const std::string& word, const std::optional<std::string>& prev) const;

    const std::unordered_map<std::string, Entry>& unigrams() const { return unigrams_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, Entry>>& bigrams() const { return bigrams_; }

private:
    std::unordered_map<std::string, Entry> unigrams_;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams_;
};

} // namespace norvox
