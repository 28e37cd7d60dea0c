/*
 * Turns an ARPA text into two hash maps and scores words from them. The loader opens the file and
 * hands it to a line reader; read then walks the lines once, remembers the current section header
 * and files each numeric row under the unigrams or the bigrams. Bigrams are keyed by the first
 * word, then by the second, so score can look up a pair and fall back to the unigrams when it is
 * absent.
 */
#include "Norvox/Vocabulary/ARPALanguageModel.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/ARPALineReader.hpp"
#include "Norvox/Vocabulary/DecimalText.hpp"
#include "platform/core/PlatformError.hpp"

#include <string_view>
#include <vector>

namespace norvox {
namespace {

const AppLogger& arpaLogger() {
    static const AppLogger shared("ARPALanguageModel");
    return shared;
}

// The fields between tabs; empty fields between two tabs are kept.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return parts;
        start = tab + 1;
    }
}

// A back-off field: 0 when it does not parse.
float backoffOf(std::string_view field) {
    return decimaltext::parseFloat(field).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

void skipMalformed(const std::string& line) { arpaLogger().warning("Skipping malformed ARPA line: " + line); }

} // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& url, platform::files::FileSystem& files) {
    std::unique_ptr<platform::files::File> file;
    try {
        file = files.open(url, {});
    } catch (const platform::PlatformError&) {
        throw ARPAError::cannotOpen(url.string());
    }
    // Opening a folder may succeed, so the type is checked before any read is tried.
    if (file->status().type == platform::files::FileType::directory) throw ARPAError::cannotOpen(url.string());
    ARPALineReader reader(std::move(file));
    return read(reader);
}

ARPALanguageModel ARPALanguageModel::read(ARPALineReader& reader) {
    ARPALanguageModel model;
    std::string section;
    while (const auto line = reader.readLine()) {
        const auto& text = line->text;
        if (!line->valid) {
            skipMalformed(text);
            continue;
        }
        // The data and end markers also begin with a backslash, so both tests must precede the
        // general section test below.
        if (text.empty() || text.starts_with("\\data\\")) continue;
        if (text == "\\end\\") break;
        if (text.starts_with('\\')) {
            section = text;
            continue;
        }
        // Count lines such as "ngram 1=5000" would otherwise fail the number test and be logged as
        // malformed.
        if (text.starts_with("ngram ")) continue;
        const auto parts = fields(text);
        // There is at least one part even for a line without tabs, so parts[0] exists.
        const auto number = decimaltext::parseFloat(parts[0]);
        if (!number) {
            skipMalformed(text);
            continue;
        }
        // A value of -0.5 in the file becomes about -1.1513.
        const float logProb = *number * log10ToNat;
        // Rows of other sections, and rows with too few fields, match neither branch and are
        // dropped without a log line. A repeated word or pair overwrites the earlier entry.
        if (section == "\\1-grams:" && parts.size() >= 2) {
            model.unigrams_[std::string(parts[1])] = {logProb, parts.size() == 2 ? 0.0f : backoffOf(parts[2])};
        } else if (section == "\\2-grams:" && parts.size() >= 3) {
            model.bigrams_[std::string(parts[1])][std::string(parts[2])] = {
                logProb, parts.size() == 3 ? 0.0f : backoffOf(parts[3])};
        }
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto first = bigrams_.find(*prev); first != bigrams_.end()) {
            if (const auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
        // Reached only without a matching bigram. With a back-off of -0.4 and a word unigram of
        // -2.0 the score is -2.4; a previous word that has no unigram adds 0.
        if (const auto unigram = unigrams_.find(*prev); unigram != unigrams_.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams_.find(word);
    return backoff + (unigram != unigrams_.end() ? unigram->second.logProb : unkLogProb);
}

} // namespace norvox
