/*
 * Builds lookup tables between characters, readings and numeric labels from a line-based text. A
 * label is a reading's position among all distinct readings in sorted order, so no label is known
 * until the last line is read. The constructor therefore gathers readings per character first and
 * turns them into label numbers in a second pass. The queries only read the finished tables, from
 * character to labels and from label back to reading.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Norvox/TTS/Frontend/Common/Utf8TextFile.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Space separators and tabs (the blanks of a line).
std::string_view blanksTrimmed(std::string_view text) { return unicode::trimming(text, unicode::isSpaceOrTab); }

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        // Either byte ends a line, so "\r\n" leaves an empty piece between the two, which the
        // length check drops.
        const auto end = std::min(text.find_first_of("\r\n", start), text.size());
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::map<std::string, std::vector<std::string>> readingsOf;
    std::set<std::string> allReadings;
    for (const auto rawLine : linesOf(text)) {
        const auto line = blanksTrimmed(rawLine);
        if (line.empty() || line.front() == '#') continue;
        const auto separator = line.find_first_of(" \t");
        if (separator == std::string_view::npos)
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        const std::string character(line.substr(0, separator));
        // Counts grapheme clusters, not bytes, since one hanzi takes several bytes in UTF-8. Any
        // single character passes, hanzi or not.
        if (unicode::graphemeCount(character) != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        const std::string reading(blanksTrimmed(line.substr(separator + 1)));
        if (reading.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
        if (!readingsOf.contains(character)) {
            // Taken before the push, so the index equals the character's position in chars_, in
            // order of first appearance.
            charIndex_[character] = static_cast<std::int64_t>(chars_.size());
            chars_.push_back(character);
        }
        readingsOf[character].push_back(reading);
        allReadings.insert(reading);
    }
    // std::string compares UTF-8 bytes, which orders texts by their scalar values.
    labels_.assign(allReadings.begin(), allReadings.end());
    for (const auto& [character, readings] : readingsOf) {
        auto& indices = candidatesByChar_[character];
        for (const auto& reading : readings) {
            // The search always hits, because labels_ is sorted and holds every reading gathered
            // above. With labels ㄏㄠˇ and ㄏㄠˋ, the reading ㄏㄠˋ gives 1.
            const auto index = static_cast<std::int64_t>(std::ranges::lower_bound(labels_, reading) - labels_.begin());
            // A line repeated in the text adds its candidate once, at its first place.
            if (std::ranges::find(indices, index) == indices.end()) indices.push_back(index);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(platform::files::FileSystem& files,
                                                        const std::filesystem::path& path) {
    return MandarinPolyphoneCatalog(Utf8TextFile::read(files, path));
}

const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    auto found = candidatesByChar_.find(std::string(character));
    // Keys keep the bytes of the file, so the exact spelling is tried first and the composed form
    // second.
    if (found == candidatesByChar_.end()) found = candidatesByChar_.find(unicode::nfc(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
    // Checked before the cast, which would turn a negative label into a huge index.
    if (label < 0 || label >= static_cast<std::int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
    const auto reading = bopomofo(label);
    return reading ? std::optional(toneDigitForm(*reading)) : std::nullopt;
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
    if (reading.empty()) return {};
    static constexpr std::array<std::pair<std::string_view, char>, 4> marks{
        {{"ˊ", '2'}, {"ˇ", '3'}, {"ˋ", '4'}, {"˙", '5'}}};
    for (const auto& [mark, digit] : marks) {
        // The marks are multi-byte in UTF-8, so the whole mark is cut by its size: ㄏㄠˇ becomes
        // ㄏㄠ3, while the unmarked ㄓㄨㄥ falls through to ㄓㄨㄥ1.
        if (reading.ends_with(mark)) return std::string(reading.substr(0, reading.size() - mark.size())) + digit;
    }
    return std::string(reading) + '1';
}

} // namespace norvox
