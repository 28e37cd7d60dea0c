#pragma once

#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/CtcModelVariant.hpp"
#include "Norvox/Vocabulary/CtcModelsOptions.hpp"
#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

struct CtcTokenizedVocabulary;

// A loaded user vocabulary: its sanitised terms and the thresholds the spotter and the
// rescorer read, and the loaders of the two file formats (a JSON document, or plain text with
// one term per line: "term" or "term: alias, alias"). A value, safe to share between threads;
// the loaders keep no state and read their file again at every call.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore; // normalised CTC log-probability
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;  // 0...1
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence; // 0...1
    int minTermLength = 3; // characters a term needs to be spotted or rescored

    // JSON when the first byte after leading blanks, tabs, line feeds and carriage returns is
    // "{", the text format otherwise (an empty file, one starting with a byte-order mark or "[").
    // Read errors are thrown unchanged; so are the chosen loader's errors.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& url,
                                                      platform::files::FileSystem& files);
    // The JSON format: text that is not JSON throws PlatformError (Cocoa 3840), a document of
    // the wrong shape PlatformError (Cocoa 259); sanitising warnings are logged.
    static CustomVocabularyContext load(const std::filesystem::path& url, platform::files::FileSystem& files);
    // The text format: text that is not UTF-8 throws PlatformError (Cocoa 261); nothing is logged.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url,
                                                        platform::files::FileSystem& files);
    // Makes sure the variant's pair is in its default folder, loads it, loads the vocabulary
    // file at `path` and gives every term the CTC ids of its text (a term without ids is
    // dropped; tokenIds are not carried over). Errors of each step are thrown unchanged.
    static CtcTokenizedVocabulary loadWithCtcTokens(const std::string& path, CtcModelVariant variant,
                                                    const CtcModelsOptions& options = {});

    // The loaders' cores, on the bytes of a file (for in-memory input); `url` names it in errors.
    static CustomVocabularyContext parseVocabularyFile(std::string_view bytes, const std::filesystem::path& url = {});
    static CustomVocabularyContext parseJson(std::string_view bytes, const std::filesystem::path& url = {});
    static CustomVocabularyContext parseSimpleFormat(std::string_view bytes, const std::filesystem::path& url = {});

    // The term with tabs, line breaks and other white space deleted when it holds control or
    // format characters, and its warnings in order: "contains control characters", "contains
    // diacritics - consider adding ASCII alias", "contains numbers", "contains unusual
    // characters". Only an empty result rejects a term.
    struct Sanitized {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    static Sanitized sanitizeVocabularyTerm(std::string_view text);
};

} // namespace norvox
