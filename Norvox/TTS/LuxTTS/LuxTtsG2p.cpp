// The converter's tables: the lexicon and the aux document, and how they are read.
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"

#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/RawDeflate.hpp"
#include "platform/core/Unicode.hpp"

#include <array>

namespace norvox {
namespace {

// The room made for the lexicon's entries before its lines are read.
constexpr std::size_t expectedEntries = 140'000;

LuxTtsError malformedAux() { return LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// Keeps empty columns so that later ones hold their index: "a\t\tb" gives "a", "" and "b". The
// views point into `line`.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    while (true) {
        const auto tab = line.find('\t', begin);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(begin));
            return out;
        }
        out.push_back(line.substr(begin, tab - begin));
        begin = tab + 1;
    }
}

// A column that is missing and one that is empty both mean that the form does not exist, so a row
// may stop early.
std::optional<std::string> optionalField(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index].empty()) return std::nullopt;
    return std::string(fields[index]);
}

// The reference points into `root`, which must outlive it.
const platform::Json& requiredObject(const platform::Json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end() || !found->is_object()) throw malformedAux();
    return *found;
}

// A member of another type counts as absent, unlike the strict checks on homographs and letters.
std::optional<std::string> stringMember(const platform::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A set that is not in the document is simply empty. The elements are read as strings without a
// test, so parseAux must have checked them first.
std::unordered_set<std::string> wordSet(const platform::Json& flagSets, const char* name) {
    std::unordered_set<std::string> words;
    const auto found = flagSets.find(name);
    if (found == flagSets.end()) return words;
    for (const auto& word : *found)
        words.insert(word.get<std::string>());
    return words;
}

} // namespace

LuxTtsG2p::LuxTtsG2p(platform::files::FileSystem& files, const ResourceBundle& bundle) {
    // Both places are resolved before either file is opened, so a missing resource is reported
    // before any reading or inflating.
    const auto lexicon = bundle.url(lexiconResource, lexiconExtension);
    const auto aux = bundle.url(auxResource, auxExtension);
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = LuxTtsG2p(files, *lexicon, *aux);
}

LuxTtsG2p::LuxTtsG2p(platform::files::FileSystem& files, const std::filesystem::path& lexiconFile,
                     const std::filesystem::path& auxFile) {
    // Stands outside the try block: a failed read keeps its own error, and only a failed inflate
    // becomes tokenizerFailed.
    const auto compressed = platform::files::readAll(files, lexiconFile);
    std::vector<std::uint8_t> inflated;
    try {
        inflated = platform::rawdeflate::inflate(compressed);
    } catch (const platform::PlatformError& error) {
        throw LuxTtsError::tokenizerFailed(std::string("cannot decompress lexicon: ") + error.what());
    }
    // The view is valid only while `inflated` lives; parseLexicon copies each string it keeps.
    parseLexicon(std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size()));
    parseAux(platform::files::readText(files, auxFile));
}

LuxTtsG2p LuxTtsG2p::parse(std::string_view lexiconText, std::string_view auxText) {
    LuxTtsG2p g2p;
    g2p.parseLexicon(lexiconText);
    g2p.parseAux(auxText);
    return g2p;
}

void LuxTtsG2p::parseLexicon(std::string_view text) {
    if (!platform::unicode::isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    // Making room once avoids repeated rehashing as the table fills. It is a hint, not a limit.
    entries_.reserve(expectedEntries);
    for (const auto line : LuxTtsCharacters::lines(text)) {
        const auto columns = fields(line);
        // A row needs at least the word and its default form. Shorter lines, blank ones included,
        // are skipped without an error.
        if (columns.size() < 2) continue;
        // A later line for the same word replaces the earlier one. The columns fill Row by
        // position, so their order in the file (mid, final, unstr, vowel, pause, start, rvar) must
        // match the order of its fields.
        entries_.insert_or_assign(std::string(columns[0]),
                                  Row{std::string(columns[1]), optionalField(columns, 2), optionalField(columns, 3),
                                      optionalField(columns, 4), optionalField(columns, 5), optionalField(columns, 6),
                                      optionalField(columns, 7)});
    }
}

// Fills every table but the lexicon. The four top-level objects are required, and a wrong type in
// homographs, flag sets or letters stops the load.
void LuxTtsG2p::parseAux(std::string_view text) {
    platform::Json root;
    try {
        root = platform::Json::parse(text);
    } catch (const platform::Json::exception&) {
        throw platform::PlatformError::cocoa(
            platform::CocoaErrorCode::propertyListReadCorrupt,
            "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    }
    if (!root.is_object()) throw malformedAux();
    const auto& phrases = requiredObject(root, "phrases");
    const auto& homographs = requiredObject(root, "homographs");
    const auto& flagSets = requiredObject(root, "flag_sets");
    const auto& letters = requiredObject(root, "letters");

    for (const auto& [key, value] : phrases.items()) {
        if (!value.is_object()) throw malformedAux();
        // Filled by position, so this order must follow the fields of PhraseEntry. `atEndOnly`
        // keeps its default of false until a "$atend" flag is found.
        PhraseEntry entry{stringMember(value, "mid"),   stringMember(value, "midcap"), stringMember(value, "final"),
                          stringMember(value, "vowel"), stringMember(value, "start"),  stringMember(value, "startcap"),
                          stringMember(value, "r")};
        if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array()) {
            for (const auto& flag : *flags)
                entry.atEndOnly = entry.atEndOnly || flag == "$atend";
        }
        // Counts the stretches between spaces, so doubled spaces add nothing: "as well as" is 3
        // words. Without a further space, find gives npos and min turns it into the end of the
        // key.
        std::size_t words = 0;
        for (std::size_t at = 0; at < key.size();) {
            const auto space = std::min(key.find(' ', at), key.size());
            if (space > at) ++words;
            at = space + 1;
        }
        // The longest phrase in words, never below its initial 1; it tells a search how many words
        // a phrase can span.
        maxPhraseLength_ = std::max(maxPhraseLength_, words);
        phrases_.emplace(key, std::move(entry));
    }
    for (const auto& [word, contexts] : homographs.items()) {
        if (!contexts.is_object()) throw malformedAux();
        // Creates the word's entry even when it lists no contexts.
        auto& forms = homographs_[word];
        for (const auto& [context, pronunciation] : contexts.items()) {
            if (!pronunciation.is_string()) throw malformedAux();
            forms.emplace(context, pronunciation.get<std::string>());
        }
    }
    // Checks every set, including those not used below, before the first call to wordSet, which
    // relies on it.
    for (const auto& [name, words] : flagSets.items()) {
        if (!words.is_array()) throw malformedAux();
        for (const auto& word : words) {
            if (!word.is_string()) throw malformedAux();
        }
    }
    verbf_ = wordSet(flagSets, "verbf");
    verbsf_ = wordSet(flagSets, "verbsf");
    nounf_ = wordSet(flagSets, "nounf");
    pastf_ = wordSet(flagSets, "pastf");
    verbextend_ = wordSet(flagSets, "verbextend");
    pauseWords_ = wordSet(flagSets, "pause");
    // Words of "pause" and "brk" share one set, so they cannot be told apart afterwards.
    pauseWords_.merge(wordSet(flagSets, "brk"));
    allcapsWords_ = wordSet(flagSets, "allcaps");
    // Must come after allcapsWords_ is filled: a word listed under both "allcaps" and "abbrev"
    // ends up outside the set.
    for (const auto& word : wordSet(flagSets, "abbrev"))
        allcapsWords_.erase(word);
    for (const auto& [letter, name] : letters.items()) {
        if (!name.is_string()) throw malformedAux();
        letters_.emplace(letter, name.get<std::string>());
    }
}

// The written form wins, so a capitalised entry can differ from its lower-case twin. The result
// points into entries_ and must not outlive the converter; it is null when neither form is known.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const auto written = LuxTtsCharacters::withApostrophe(word);
    if (const auto found = entries_.find(written); found != entries_.end()) return &found->second;
    if (const auto found = entries_.find(platform::unicode::lowercased(written)); found != entries_.end()) {
        return &found->second;
    }
    return nullptr;
}

} // namespace norvox
