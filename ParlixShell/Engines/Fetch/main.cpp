// parlix-fetch-model [file]: puts the whisper model file (default: the one the application falls
// back to) into the user's model folder unless the application already finds it, through the
// same fetch the application runs at its first start. Prints the progress and the file's path;
// when the fetch fails, says which file is missing, where to put it and where to get it, and
// exits 1.
#include "ParlixShell/Engines/Transcriber.hpp"
#include "ParlixShell/Engines/WhisperModelFetch.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    using parlix::Transcriber;
    using parlix::WhisperModelFetch;
    if (argc > 2) {
        std::fputs("usage: parlix-fetch-model [whisper model file name]\n", stderr);
        return 2;
    }
    const std::string name = argc == 2 ? argv[1] : Transcriber::defaultModelName;
    if (auto found = Transcriber::locate(name)) {
        std::printf("%s\n", found->c_str());
        return 0;
    }
    const WhisperModelFetch::Options options;
    try {
        auto file = WhisperModelFetch::fetch(name, options, [&name](int percent) {
            std::fprintf(stderr, "\r%s: %d%%", name.c_str(), percent);
            if (percent == 100) std::fputc('\n', stderr);
        });
        std::printf("%s\n", file.c_str());
        return 0;
    } catch (const std::exception& error) {
        parlix::Settings settings(parlix::Settings::defaultFile());
        parlix::I18n i18n(settings);
        std::fprintf(stderr, "\nparlix-fetch-model: %s\n%s\n", error.what(),
                     WhisperModelFetch::missingNotice(i18n, name, options).c_str());
        return 1;
    }
}
