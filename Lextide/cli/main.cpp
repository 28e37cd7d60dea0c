// lextide: runs one normaliser call on the command line, for reviewing rules by hand.
//   lextide itn <text>        one expression, spoken to written
//   lextide sentence <text>   a sentence, spoken to written
#include "Lextide/include/lextide.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: lextide itn|sentence <text>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string text = argv[2];
    for (int i = 3; i < argc; ++i)
        text += std::string(" ") + argv[i];
    char* result = nullptr;
    if (std::strcmp(argv[1], "itn") == 0)
        result = nemo_normalize(text.c_str());
    else if (std::strcmp(argv[1], "sentence") == 0)
        result = nemo_normalize_sentence(text.c_str());
    else
        return usage();
    if (result == nullptr) {
        std::fprintf(stderr, "lextide: the text is not valid UTF-8\n");
        return 1;
    }
    std::printf("%s\n", result);
    nemo_free_string(result);
    return 0;
}
