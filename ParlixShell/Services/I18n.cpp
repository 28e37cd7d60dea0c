/*
 * Finds the text for a key in the current interface language and keeps track of which language
 * that is. The texts come from two built-in tables that are read-only once parsed, the main one
 * searched before the second. A lookup first asks for the current code; if none is cached yet, it
 * is chosen from the stored setting, other installations' settings files or the locale variables,
 * and then kept in the object under its lock. A switch replaces the cached code first and writes
 * the setting afterwards.
 */
#include "ParlixShell/Services/I18n.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/ParlixStrings.hpp"
#include "ParlixShell/Services/PendingStrings.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <mutex>

namespace parlix {
namespace {

using platform::Json;

struct Parsed {
    std::vector<InterfaceLanguage> languages;
    StringTable table;
};

// Skips a malformed entry and keeps the rest, unlike parseTable, where one bad entry costs the
// whole table.
std::vector<InterfaceLanguage> parseLanguages(const Json& document) {
    std::vector<InterfaceLanguage> languages;
    auto list = document.find("languages");
    if (list != document.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (!entry.is_object()) continue;
            auto code = entry.find("code");
            auto name = entry.find("name");
            if (code == entry.end() || !code->is_string() || name == entry.end() || !name->is_string()) continue;
            languages.push_back({code->get<std::string>(), name->get<std::string>()});
        }
    }
    return languages;
}

// The "strings" member when every key maps to an object of texts; else nothing.
StringTable parseTable(const Json& document) {
    auto strings = document.find("strings");
    if (strings == document.end() || !strings->is_object()) return {};
    StringTable table;
    for (const auto& [key, texts] : strings->items()) {
        // One malformed key empties the whole main table; lookups then depend on the second table
        // and otherwise show the key itself.
        if (!texts.is_object()) return {};
        LocalizedTexts byCode;
        for (const auto& [code, text] : texts.items()) {
            if (!text.is_string()) return {};
            byCode.emplace(code, text.get<std::string>());
        }
        table.emplace(key, std::move(byCode));
    }
    return table;
}

// The function-local static makes the parse run once even when several threads arrive together,
// and references into the result stay valid while the process runs.
const Parsed& parsed() {
    static const Parsed instance = [] {
        Parsed result;
        auto document = Json::parse(parlixStringsJSON, nullptr, false);
        if (!document.is_discarded() && document.is_object()) {
            result.languages = parseLanguages(document);
            result.table = parseTable(document);
        }
        // Even with an unusable document English remains an interface language, which is also
        // systemLanguage's last resort.
        if (result.languages.empty()) result.languages = {{"en", "English"}};
        return result;
    }();
    return instance;
}

bool isInterfaceLanguage(std::string_view code) {
    const auto& languages = I18n::languages();
    return std::any_of(languages.begin(), languages.end(),
                       [code](const InterfaceLanguage& language) { return language.code == code; });
}

// The result points into a static table, so it outlives the call; null means neither table has the
// key.
const LocalizedTexts* entryFor(std::string_view key) {
    for (const StringTable* table : {&I18n::table(), &PendingStrings::table()}) {
        auto found = table->find(key);
        if (found != table->end()) return &found->second;
    }
    return nullptr;
}

const std::string* textIn(const LocalizedTexts& texts, std::string_view code) {
    auto found = texts.find(code);
    return found == texts.end() ? nullptr : &found->second;
}

// One pass over the text, so a value that itself holds "{...}" is never filled in again.
std::string fill(std::string_view text, const I18n::Values& values) {
    if (values.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        auto open = text.find('{', position);
        if (open == std::string_view::npos) break;
        result.append(text.substr(position, open - position));
        auto close = text.find('}', open + 1);
        auto value =
            close == std::string_view::npos ? values.end() : values.find(text.substr(open + 1, close - open - 1));
        if (value != values.end()) {
            result.append(value->second);
            position = close + 1;
        } else {
            // Only the brace is copied and the search resumes right behind it. For "{a{n}" with n
            // = 3, the name "a{n" is not found, then "n" is, giving "{a3".
            result.push_back('{');
            position = open + 1;
        }
    }
    // The tail after the last brace handled, or the whole text when it has none; empty when the
    // text ends with a filled placeholder.
    result.append(text.substr(std::min(position, text.size())));
    return result;
}

// "pt_BR.UTF-8@euro" -> "pt-BR"; "C" and "POSIX" name no language.
std::optional<std::string> languageTag(std::string_view locale) {
    // Without '.' or '@' the whole text stays. "C.UTF-8" is cut to "C" first, so it names no
    // language either.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

} // namespace

// Only a reference is kept, so the settings must outlive this object.
I18n::I18n(Settings& settings) : settings_(settings) {}

std::string I18n::chooseLanguage() const {
    auto stored = settings_.string("ui_language", "");
    // Returned without a look at the language list. If no table entry has this code, t() falls
    // back to English for each text.
    if (!stored.empty()) return stored;
    if (auto other = languageOfWorkingCopy()) return *other;
    return systemLanguage(preferredLanguages());
}

std::string I18n::t(std::string_view key, const Values& values) const {
    // The first table with the key decides: a missing language falls back within this entry, not
    // to the other table.
    const LocalizedTexts* texts = entryFor(key);
    if (!texts) return std::string(key);
    // On first use this call makes the language choice, which can read settings files.
    const std::string* text = textIn(*texts, currentCode());
    if (!text) text = textIn(*texts, "en");
    if (!text) text = textIn(*texts, "ru");
    return text ? fill(*text, values) : std::string(key);
}

std::string I18n::name(std::string_view code) {
    for (const auto& language : languages()) {
        if (language.code == code) return language.name;
    }
    return std::string(code);
}

bool I18n::set(std::string_view code) {
    if (!isInterfaceLanguage(code)) return false;
    currentCode(); // the first choice happens before any switch
    {
        std::lock_guard guard(lock_);
        // code_ is certain to hold a value here, because currentCode() ran above. Otherwise
        // choosing the language already in effect would count as a change.
        if (code_ == code) return false;
        code_ = std::string(code);
    }
    // Written after the lock is released, so lookups in other threads do not wait for the
    // settings.
    settings_.set("ui_language", code);
    return true;
}

const std::vector<InterfaceLanguage>& I18n::languages() { return parsed().languages; }

const StringTable& I18n::table() { return parsed().table; }

std::string I18n::currentCode() const {
    {
        std::lock_guard guard(lock_);
        if (code_) return *code_;
    }
    // Chosen outside the lock (it reads files); the first answer stored wins.
    auto chosen = chooseLanguage();
    std::lock_guard guard(lock_);
    if (!code_) code_ = std::move(chosen);
    return *code_;
}

std::optional<std::string> I18n::languageOfWorkingCopy() {
    auto running = appName();
    for (const auto& name : workingCopyNames()) {
        // The running application's own folder is not another installation, and chooseLanguage
        // asks the stored setting before it comes here.
        if (name == running) continue;
        try {
            auto path = platform::paths::applicationSupportDirectory() / name / "settings.json";
            auto document = Json::parse(platform::files::readText(path), nullptr, false);
            if (document.is_discarded() || !document.is_object()) continue;
            auto stored = document.find("ui_language");
            if (stored == document.end() || !stored->is_string()) continue;
            auto code = stored->get<std::string>();
            // A code that is not offered here is passed over and the next name is tried.
            if (!code.empty() && isInterfaceLanguage(code)) return code;
        } catch (const std::exception&) {
            // No readable file under this name: try the next one.
        }
    }
    return std::nullopt;
}

std::string I18n::systemLanguage(const std::vector<std::string>& preferred) {
    for (const auto& entry : preferred) {
        // Only the part before the first '-' counts: "zh-Hans-CN" becomes "zh", and an entry
        // without '-' is taken whole.
        auto code = platform::unicode::lowercased(std::string_view(entry).substr(0, entry.find('-')));
        if (isInterfaceLanguage(code)) return code;
        // Tested after the interface languages, so a table that offers one of these itself wins.
        // The return ends the search: if "kk" is not offered, "kk-KZ" ahead of "en-US" gives
        // Russian.
        if (code == "be" || code == "kk" || code == "ky") return "ru";
    }
    return "en";
}

std::vector<std::string> I18n::preferredLanguages() {
    using platform::Environment;
    std::vector<std::string> preferred;
    auto add = [&preferred](std::string_view locale) {
        if (auto tag = languageTag(locale)) preferred.push_back(std::move(*tag));
    };
    if (auto list = Environment::get("LANGUAGE")) {
        std::string_view rest(*list);
        // Takes one colon-separated part at a time. Empty parts add nothing, as languageTag turns
        // them down: "de::fr" gives "de" and "fr".
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Only the first variable that is set and not empty counts, even if it names no language: with
    // LC_ALL=C and LANG=de_DE.UTF-8 nothing is added. These come after the LANGUAGE entries and so
    // rank below them.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = Environment::get(variable);
        if (value && !value->empty()) {
            add(*value);
            break;
        }
    }
    return preferred;
}

const std::vector<std::string>& I18n::workingCopyNames() {
    static const std::vector<std::string> names = {"Parlix", "Parlix Beta", "Parlix Dev"};
    return names;
}

} // namespace parlix
