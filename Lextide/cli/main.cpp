// lextide: runs one normaliser call on the command line, for reviewing rules by hand.
//   lextide itn <text>           one expression, spoken to written
//   lextide sentence <text>      a sentence, spoken to written
//   lextide tn <text>            one expression, written to spoken
//   lextide tn-sentence <text>   a sentence, written to spoken
#include "Lextide/include/lextide.h"
#include "Lextide/src/lib/tn_driver.hpp"
#include "platform/core/Unicode.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: lextide itn|sentence|tn|tn-sentence <text>\n");
    return 2;
}

int print(char* result) {
    if (result == nullptr) {
        std::fprintf(stderr, "lextide: the text is not valid UTF-8\n");
        return 1;
    }
    std::printf("%s\n", result);
    nemo_free_string(result);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string text = argv[2];
    for (int i = 3; i < argc; ++i)
        text += std::string(" ") + argv[i];
    const std::string mode = argv[1];
    if (mode == "itn") return print(nemo_normalize(text.c_str()));
    if (mode == "sentence") return print(nemo_normalize_sentence(text.c_str()));
    if (mode != "tn" && mode != "tn-sentence") return usage();
    if (!platform::unicode::isValidUtf8(text)) return print(nullptr);
    const auto spoken =
        mode == "tn" ? lextide::tn_normalize(text) : lextide::tn_normalize_sentence_with_max_span(text, 16);
    std::printf("%s\n", spoken.c_str());
    return 0;
}
