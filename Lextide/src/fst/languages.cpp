/*
 * Looks up the row of a language code, fetches the grammars it names and passes them to the driver
 * together with the separator. Adding a language to this table takes one row and its grammar ids;
 * the array size must grow with it.
 */
#include "Lextide/src/fst/languages.hpp"

#include "Lextide/src/fst/driver.hpp"
#include "Lextide/src/fst/mod.hpp"

#include <algorithm>
#include <array>

namespace lextide::fst {
namespace {

struct Language {
    std::string_view code;
    GrammarId classify;
    GrammarId verbalize;
    // Empty for a language without a post pass; the driver then receives a null pointer and skips
    // that step.
    std::optional<GrammarId> post;
    std::string_view separator; // between token outputs; Japanese and Chinese write none
};

constexpr std::array<Language, 7> languages{{
    {"en", GrammarId::enClassify, GrammarId::enVerbalize, GrammarId::enPost, " "},
    {"zh", GrammarId::zhClassify, GrammarId::zhVerbalize, std::nullopt, ""},
    {"ja", GrammarId::jaClassify, GrammarId::jaVerbalize, std::nullopt, ""},
    {"fr", GrammarId::frClassify, GrammarId::frVerbalize, std::nullopt, " "},
    {"es", GrammarId::esClassify, GrammarId::esVerbalize, std::nullopt, " "},
    {"de", GrammarId::deClassify, GrammarId::deVerbalize, std::nullopt, " "},
    {"hi", GrammarId::hiClassify, GrammarId::hiVerbalize, GrammarId::hiPost, " "},
}};

} // namespace

std::optional<std::string> normalize_language(std::string_view code, std::string_view text) {
    const auto language =
        std::find_if(languages.begin(), languages.end(), [&](const Language& l) { return l.code == code; });
    // An unknown code returns before any grammar is loaded.
    if (language == languages.end()) return std::nullopt;
    // Every grammar of the language is loaded before any work, in this order.
    const auto& classify = grammar(language->classify);
    const auto& verbalize = grammar(language->verbalize);
    // The address stays valid because grammar() returns a reference into static storage that is
    // filled once.
    const Grammar* post = language->post ? &grammar(*language->post) : nullptr;
    return driver::normalize(classify, verbalize, post, text, language->separator);
}

} // namespace lextide::fst
