// The C entry points: each checks its arguments, runs one operation of the library and hands the
// result back in a block of the C allocator. They are noexcept, so an exception from inside (a
// broken invariant, an exhausted heap) ends the process instead of crossing into C.
#include "Lextide/include/lextide.h"

#include "Lextide/src/custom_rules/custom_rules.hpp"
#include "Lextide/src/fst/languages.hpp"
#include "Lextide/src/lib/itn_driver.hpp"
#include "Lextide/src/lib/tn_driver.hpp"
#include "platform/core/Unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A text argument, or nothing for NULL or invalid UTF-8.
std::optional<std::string_view> textArgument(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text);
    if (!platform::unicode::isValidUtf8(view)) return std::nullopt;
    return view;
}

// The result as a caller-owned C string; NULL when it holds a NUL byte or memory runs out.
char* ownedString(const std::string& result) {
    if (result.find('\0') != std::string::npos) return nullptr;
    auto* block = static_cast<char*>(std::malloc(result.size() + 1));
    if (block != nullptr) std::memcpy(block, result.c_str(), result.size() + 1);
    return block;
}

char* normalizeSentence(const char* text, const lextide::SentenceOptions& options) {
    auto input = textArgument(text);
    if (!input) return nullptr;
    return ownedString(lextide::normalize_sentence_inner(*input, options));
}

} // namespace

extern "C" char* nemo_normalize(const char* text) noexcept {
    auto input = textArgument(text);
    if (!input) return nullptr;
    return ownedString(lextide::normalize_inner(*input));
}

extern "C" char* nemo_normalize_sentence(const char* text) noexcept { return normalizeSentence(text, {}); }

extern "C" char* nemo_normalize_sentence_with_options(const char* text, int32_t aviation, uint32_t max_span_tokens,
                                                      int32_t lone_second_guard) noexcept {
    lextide::SentenceOptions options;
    if (max_span_tokens != 0) options.maxSpan = max_span_tokens;
    options.aviation = aviation != 0;
    options.loneSecondGuard = lone_second_guard != 0;
    return normalizeSentence(text, options);
}

extern "C" char* nemo_tn_normalize(const char* text) noexcept {
    auto input = textArgument(text);
    if (!input) return nullptr;
    return ownedString(lextide::tn_normalize(*input));
}

extern "C" char* nemo_tn_normalize_sentence(const char* text) noexcept {
    auto input = textArgument(text);
    if (!input) return nullptr;
    return ownedString(lextide::tn_normalize_sentence_with_max_span(*input, 16));
}

extern "C" char* nemo_tn_fst(const char* text, const char* code) noexcept {
    auto input = textArgument(text);
    auto language = textArgument(code);
    if (!input || !language) return nullptr;
    auto result = lextide::fst::normalize_language(*language, *input);
    return result ? ownedString(*result) : nullptr;
}

extern "C" void nemo_add_rule(const char* spoken, const char* written) noexcept {
    auto key = textArgument(spoken);
    auto value = textArgument(written);
    if (key && value) lextide::custom_rules::add_rule(*key, *value);
}

extern "C" bool nemo_remove_rule(const char* spoken) noexcept {
    auto key = textArgument(spoken);
    return key && lextide::custom_rules::remove_rule(*key);
}

extern "C" void nemo_clear_rules(void) noexcept { lextide::custom_rules::clear_rules(); }

extern "C" uint32_t nemo_rule_count(void) noexcept {
    const auto count = lextide::custom_rules::rule_count();
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

extern "C" void nemo_free_string(char* text) noexcept { std::free(text); }

extern "C" const char* nemo_version(void) noexcept { return "0.3.0"; }
