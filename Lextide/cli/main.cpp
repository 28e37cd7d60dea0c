// lextide: runs one normaliser call on the command line, for reviewing rules by hand.
//   lextide itn <text>           one expression, spoken to written
//   lextide sentence <text>      a sentence, spoken to written
//   lextide tn <text>            one expression, written to spoken
//   lextide tn-sentence <text>   a sentence, written to spoken
//   lextide fst <code> <text>    the grammar normaliser of one language (en, de, ...)
#include "Lextide/include/lextide.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: lextide itn|sentence|tn|tn-sentence <text>, or lextide fst <code> <text>\n");
    return 2;
}

int print(char* result) {
    if (result == nullptr) {
        std::fprintf(stderr, "lextide: the text is not valid UTF-8, or the language code is unknown\n");
        return 1;
    }
    std::printf("%s\n", result);
    nemo_free_string(result);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const int first = mode == "fst" ? 3 : 2;
    if (argc <= first) return usage();
    std::string text = argv[first];
    for (int i = first + 1; i < argc; ++i)
        text += std::string(" ") + argv[i];
    if (mode == "itn") return print(nemo_normalize(text.c_str()));
    if (mode == "sentence") return print(nemo_normalize_sentence(text.c_str()));
    if (mode == "tn") return print(nemo_tn_normalize(text.c_str()));
    if (mode == "tn-sentence") return print(nemo_tn_normalize_sentence(text.c_str()));
    if (mode == "fst") return print(nemo_tn_fst(text.c_str(), argv[2]));
    return usage();
}
