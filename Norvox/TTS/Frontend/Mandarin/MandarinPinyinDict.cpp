/*
 * Parses the two pinyin tables from their record files and answers lookups in them. A cursor walks
 * the bytes of one file; the parsers check that a record's fixed part fits before reading it, and
 * the cursor checks the variable-length texts. Strings are copied out of the bytes, so the tables
 * do not depend on the file data afterwards. Lookups try the text as given, then its NFC form.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDict.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace littleEndian = platform::littleEndian;

namespace unicode = platform::unicode;

// A read position over one file's bytes; every read is checked against the end first.
class RecordCursor {
public:
    explicit RecordCursor(std::span<const std::uint8_t> data) : data_(data) {}

    bool atEnd() const { return at_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - at_; }
    // Does no check of its own: callers test atEnd() or remaining() first.
    std::uint8_t byte() { return data_[at_++]; }
    std::uint16_t u16() { return take(2, littleEndian::u16(data_, at_)); }
    std::uint32_t u32() { return take(4, littleEndian::u32(data_, at_)); }

    // `length` bytes as strict UTF-8; fails with `payloadPlace` when they run past the end and
    // with `utf8Place` when they are no valid UTF-8.
    std::string text(std::size_t length, const char* payloadPlace, const char* utf8Place) {
        if (length > remaining()) throw MandarinPinyinDictLoadError::truncated(payloadPlace);
        const std::string_view bytes(reinterpret_cast<const char*>(data_.data() + at_), length);
        if (!unicode::isValidUtf8(bytes)) throw MandarinPinyinDictLoadError::truncated(utf8Place);
        // The position moves only once the length and the encoding have both passed.
        at_ += length;
        return std::string(bytes);
    }

    // `count` readings, each a length byte and its UTF-8 text; `place` prefixes the three failures.
    std::vector<std::string> readings(std::size_t count, const std::string& place) {
        std::vector<std::string> list;
        list.reserve(count);
        const auto payload = place + " payload", utf8 = place + " utf8";
        for (std::size_t i = 0; i < count; ++i) {
            // Guards the length byte of the next reading. With a count of 0 the loop does not run
            // and the list is empty.
            if (atEnd()) throw MandarinPinyinDictLoadError::truncated(place);
            list.push_back(text(byte(), payload.c_str(), utf8.c_str()));
        }
        return list;
    }

private:
    // The argument is evaluated before the body runs, so value was read at the old position.
    template <class T> T take(std::size_t size, T value) {
        at_ += size;
        return value;
    }

    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

std::int64_t longestPhrase(const MandarinPinyinDict::Phrases& phrases) {
    // Starting from 1 gives an empty dictionary a usable length too.
    std::int64_t longest = 1;
    for (const auto& [key, readings] : phrases)
        longest = std::max(longest, static_cast<std::int64_t>(unicode::graphemeCount(key)));
    return longest;
}

} // namespace

// The length is taken from the member phrases_, since the parameter has been moved from by then.
// This needs phrases_ to stay declared before maxPhraseCharCount_.
MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)), maxPhraseCharCount_(longestPhrase(phrases_)) {}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::span<const std::uint8_t> data) {
    Singles singles;
    RecordCursor cursor(data);
    while (!cursor.atEnd()) {
        // 5 bytes are the code point (4) and the count (1).
        if (cursor.remaining() < 5) throw LoadError::truncated("singles");
        const auto codePoint = cursor.u32();
        const auto count = cursor.byte();
        // A code point that occurs again replaces its earlier readings.
        singles[codePoint] = cursor.readings(count, "singles pinyin");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::span<const std::uint8_t> data) {
    Phrases phrases;
    RecordCursor cursor(data);
    while (!cursor.atEnd()) {
        // 3 bytes are the key length (2) and the count (1), the least a record with an empty key
        // needs.
        if (cursor.remaining() < 3) throw LoadError::truncated("phrases");
        const std::size_t keyLength = cursor.u16();
        // The extra 1 is the count byte after the key: a 6-byte key needs 7 bytes left. Without it
        // the count could be read past the end.
        if (keyLength + 1 > cursor.remaining()) throw LoadError::truncated("phrases payload");
        auto key = cursor.text(keyLength, "phrases payload", "phrases utf8");
        const auto count = cursor.byte();
        phrases[std::move(key)] = cursor.readings(count, "phrases pinyin");
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(platform::files::FileSystem& files,
                                            const std::filesystem::path& singlesPath,
                                            const std::filesystem::path& phrasesPath) {
    auto singles = parseSingles(platform::files::readAll(files, singlesPath));
    auto phrases = parsePhrases(platform::files::readAll(files, phrasesPath));
    // The constructor takes the phrases first, the reverse of the order they are loaded in.
    return {std::move(phrases), std::move(singles)};
}

// The result points into phrases_, so it must not outlive this dictionary. The second search can
// only find keys that are stored in NFC.
const std::vector<std::string>* MandarinPinyinDict::phraseReadings(std::string_view word) const {
    auto found = phrases_.find(std::string(word));
    if (found == phrases_.end()) found = phrases_.find(unicode::nfc(word));
    return found == phrases_.end() ? nullptr : &found->second;
}

const std::vector<std::string>* MandarinPinyinDict::singleReadings(std::string_view character) const {
    for (const auto& form : {std::string(character), unicode::nfc(character)}) {
        const auto scalars = unicode::codePoints(form);
        // The table is keyed by one code point. Text of several scalars is passed over as written
        // but may still match if NFC composes it into one. NFC also maps U+F900 to U+8C48, so the
        // former can use the latter's entry.
        if (scalars.size() != 1) continue;
        if (const auto found = singles_.find(scalars.front()); found != singles_.end()) return &found->second;
    }
    return nullptr;
}

} // namespace norvox
