/*
 * Turns a user's vocabulary file into sanitised terms and thresholds. The path-based loaders read
 * the file's text and hand it to a parser; loadVocabularyFile lets the first meaningful byte
 * choose which. Both parsers start from a fresh context, run term texts and aliases through
 * sanitizeVocabularyTerm and leave out terms that end up empty, but only the JSON one takes
 * weights, thresholds and ids from the file. loadWithCtcTokens sits on top: it loads the models,
 * the vocabulary and the tokenizer in that order, then rebuilds the terms with the ids of their
 * sanitised text.
 */
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"

#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/CtcTokenizedVocabulary.hpp"
#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "Norvox/Vocabulary/CustomVocabularyConfig.hpp"
#include "Norvox/Vocabulary/JsonDocument.hpp"
#include "Norvox/Vocabulary/WordLists.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Cocoa's code for file contents that are not in the expected text encoding.
constexpr int fileReadInapplicableStringEncoding = 261;
// The text format has no syntax for a weight, so all its terms get this one.
constexpr float simpleFormatWeight = 10.0f;

// The loop has no step of its own: nextCodePoint moves offset past the character it reads. An
// empty text gives false.
bool anyCodePoint(std::string_view text, bool (*test)(char32_t)) {
    for (std::size_t offset = 0; offset < text.size();) {
        if (test(unicode::nextCodePoint(text, offset))) return true;
    }
    return false;
}

bool isControlOrFormat(char32_t c) { return unicode::isControl(c) || unicode::isFormat(c); }

// Digits are not in the accepted set, so "GPT-4" earns both the number warning and this one, while
// its hyphen passes.
bool isUnusual(char32_t c) {
    return !(unicode::isLetter(c) || unicode::isMark(c) || unicode::isSpaceSeparator(c) || c == U'\t' || c == U'-' ||
             c == U'\'');
}

// Keeps the plain space and every character that is not white space (line breaks included).
std::string withoutWhiteSpaceButBlanks(std::string_view text) {
    std::string kept;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        const auto c = unicode::nextCodePoint(text, offset);
        // Copies the character's original bytes. Nothing replaces what is dropped, so "a\tb c"
        // becomes "ab c".
        if (c == U' ' || !unicode::isWhiteSpace(c)) kept.append(text.substr(start, offset - start));
    }
    return kept;
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The non-empty lines of a text, cut at every line break (a CR LF pair counts as one).
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t lineStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        if (!isLineBreak(unicode::nextCodePoint(text, offset))) continue;
        // Only a non-empty stretch is kept, which is also how CR LF counts once: in "a\r\nb" the
        // CR at 1 emits "a" and sets lineStart to 2, and the LF at 2 then finds nothing between.
        if (start > lineStart) result.emplace_back(text.substr(lineStart, start - lineStart));
        lineStart = offset;
    }
    // The last line may end without a line break.
    if (lineStart < text.size()) result.emplace_back(text.substr(lineStart));
    return result;
}

// Pieces of `text` between commas, trimmed of blanks and tabs, empty ones dropped.
std::vector<std::string> aliasCandidates(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma the piece runs to the end, and start then becomes size + 1,
        // which ends the loop. For "a, b" the pieces end at 1 and 4, and start goes 0, 2, 5.
        const auto comma = std::min(text.find(',', start), text.size());
        auto piece = texttrimming::trimmingWhitespaces(text.substr(start, comma - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = comma + 1;
    }
    return pieces;
}

// The sanitised aliases that are not empty; none when none is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& candidates) {
    std::vector<std::string> kept;
    for (const auto& alias : candidates) {
        // Only the text is used; warnings about aliases are not reported, even for a JSON file.
        auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    // None instead of an empty list, so a term whose aliases all vanish looks like one that never
    // had any.
    if (kept.empty()) return std::nullopt;
    return kept;
}

const AppLogger& customVocabularyLogger() {
    static const AppLogger shared("CustomVocabulary");
    return shared;
}

} // namespace

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view text) {
    Sanitized result{std::string(text), {}};
    // Cleaning comes first, so the checks below judge the text that will be kept: a tab that was
    // deleted here cannot count again as something unusual.
    if (anyCodePoint(result.sanitized, &isControlOrFormat)) {
        result.warnings.emplace_back("contains control characters");
        result.sanitized = withoutWhiteSpaceButBlanks(result.sanitized);
    }
    // Folding changes the text only if it holds diacritics. Canonical comparison keeps a mere
    // difference between composed and decomposed forms from counting as one. "Café 2" is warned
    // about here and in both checks below.
    if (!unicode::canonicallyEqual(result.sanitized, unicode::foldingDiacritics(result.sanitized))) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    if (anyCodePoint(result.sanitized, &unicode::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
    if (anyCodePoint(result.sanitized, &isUnusual)) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& url,
                                                                    platform::files::FileSystem& files) {
    return parseVocabularyFile(platform::files::readText(files, url), url);
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& url,
                                                      platform::files::FileSystem& files) {
    return parseJson(platform::files::readText(files, url), url);
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& url,
                                                                      platform::files::FileSystem& files) {
    return parseSimpleFormat(platform::files::readText(files, url), url);
}

CustomVocabularyContext CustomVocabularyContext::parseVocabularyFile(std::string_view bytes,
                                                                     const std::filesystem::path& url) {
    const auto first = bytes.find_first_not_of(std::string_view(" \t\n\r"));
    // Empty or blank input gives npos, which must be ruled out before indexing; it goes to the
    // text parser.
    if (first != std::string_view::npos && bytes[first] == '{') return parseJson(bytes, url);
    return parseSimpleFormat(bytes, url);
}

CustomVocabularyContext CustomVocabularyContext::parseJson(std::string_view bytes, const std::filesystem::path& url) {
    const auto config = CustomVocabularyConfig::fromJson(jsondocument::parse(bytes, url));
    CustomVocabularyContext context;
    for (const auto& term : config.terms) {
        const auto [sanitized, warnings] = sanitizeVocabularyTerm(term.text());
        // Logged with the text as written, so the user can find it in the file. This precedes the
        // empty check, so a term made of a single tab logs both its warning and the skip.
        if (!warnings.empty())
            customVocabularyLogger().warning("Term '" + term.text() + "': " + wordlists::joined(warnings, ", "));
        if (sanitized.empty()) {
            customVocabularyLogger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        auto aliases = term.aliases() ? sanitizedAliases(*term.aliases()) : std::nullopt;
        // Terms cannot be changed once built, so a new one is made; its lower-cased text thereby
        // follows the sanitised spelling. Ids are carried over as read.
        context.terms.emplace_back(sanitized, term.weight(), std::move(aliases), term.tokenIds(), term.ctcTokenIds(),
                                   term.minSimilarity());
    }
    // value_or tests presence, not value: an explicit 0 in the file is kept, and a missing or null
    // key leaves the default the member already holds.
    context.alpha = config.alpha.value_or(context.alpha);
    context.minCtcScore = config.minCtcScore.value_or(context.minCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(context.minSimilarity);
    context.minCombinedConfidence = config.minCombinedConfidence.value_or(context.minCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(context.minTermLength);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::parseSimpleFormat(std::string_view bytes,
                                                                   const std::filesystem::path& url) {
    // The whole text is checked before it is split, so one malformed sequence rejects the file
    // instead of losing a single line.
    if (!unicode::isValidUtf8(bytes)) {
        throw platform::PlatformError::cocoa(
            fileReadInapplicableStringEncoding,
            "The file couldn\u2019t be opened because the text encoding of its contents can\u2019t be determined.",
            url.string());
    }
    CustomVocabularyContext context;
    for (const auto& raw : lines(bytes)) {
        // Trimmed before the test for "#", so an indented comment line is skipped too. A "#"
        // further on belongs to the term, as in "C#".
        const auto line = unicode::trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon separates; later ones stay in the aliases. "Norvox: nor vox,
        // norbox" gives the text "Norvox" and the aliases "nor vox" and "norbox".
        const auto colon = line.find(':');
        const auto termText = colon == std::string::npos
                                  ? line
                                  : texttrimming::trimmingWhitespaces(std::string_view(line).substr(0, colon));
        auto sanitized = sanitizeVocabularyTerm(termText).sanitized;
        // Also drops a line such as ": alias", which has nothing before its colon.
        if (sanitized.empty()) continue;
        auto aliases = colon == std::string::npos
                           ? std::nullopt
                           : sanitizedAliases(aliasCandidates(std::string_view(line).substr(colon + 1)));
        context.terms.emplace_back(std::move(sanitized), simpleFormatWeight, std::move(aliases));
    }
    return context;
}

CtcTokenizedVocabulary CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant variant,
                                                                  const CtcModelsOptions& options) {
    // Must come before the tokenizer is loaded, which reads from the variant's default folder and
    // relies on the download having filled it.
    auto models = CtcModels::load(CtcModels::download(std::nullopt, variant, false, options), variant, options);
    auto context = loadVocabularyFile(path, options.fileSystem());
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant), options.fileSystem());
    std::vector<CustomVocabularyTerm> tokenized;
    for (const auto& term : context.terms) {
        auto ids = tokenizer->encode(term.text());
        if (ids.empty()) continue;
        // The new ids replace any ctcTokenIds the file supplied. They cover the term's text only;
        // aliases are passed on without being encoded.
        tokenized.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                               term.minSimilarity());
    }
    context.terms = std::move(tokenized);
    return {std::move(context), std::move(models)};
}

} // namespace norvox
