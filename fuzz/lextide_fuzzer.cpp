// Outside text through every normaliser entry point (the written-to-spoken drivers directly). Whatever the bytes, a
// call must return NULL or valid UTF-8, and never crash; a text without a NUL byte that is valid UTF-8 must give a
// result from the sentence functions.
#include "Lextide/include/lextide.h"
#include "Lextide/src/lib/tn_driver.hpp"
#include "platform/core/Unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(char* result, bool mustExist) {
    if (result == nullptr) {
        if (mustExist) std::abort();
        return;
    }
    if (!platform::unicode::isValidUtf8(result)) std::abort();
    nemo_free_string(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the options; the rest is the text, cut at its first NUL as C would.
    const auto flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool valid = platform::unicode::isValidUtf8(text.c_str());
    check(nemo_normalize(text.c_str()), valid);
    check(nemo_normalize_sentence(text.c_str()), valid);
    check(nemo_normalize_sentence_with_options(text.c_str(), flags & 1, (flags >> 1) & 31, flags & 64), valid);
    if (valid) {
        const std::string_view input(text.c_str());
        if (!platform::unicode::isValidUtf8(lextide::tn_normalize(input))) std::abort();
        if (!platform::unicode::isValidUtf8(lextide::tn_normalize_sentence_with_max_span(input, flags & 31)))
            std::abort();
        // The grammar normaliser on shorter texts: each call composes the whole text.
        if (input.size() <= 64) check(nemo_tn_fst(text.c_str(), flags & 128 ? "en" : "de"), true);
    }
    return 0;
}
