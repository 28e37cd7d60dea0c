// Makes the LuxTTS lexicon resource at build time:
//   luxtts_resource_builder <festival lexicon> <added rows> <output lexicon>
// reads the Festival lexicon text and the authored rows, writes "luxtts_en_us_lexicon.tsv.zz"
// (raw DEFLATE rows).
#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconParser.hpp"
#include "Norvox/TTS/LuxTTS/ResourceBuilder/LuxTtsLexiconBuilder.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/StandardStreams.hpp"

#include <exception>
#include <span>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        platform::files::writeToStandardError(
            "usage: luxtts_resource_builder <festival lexicon> <added rows> <output lexicon>\n");
        return 2;
    }
    try {
        const auto entries = norvox::FestivalLexiconParser::parse(platform::files::readText(argv[1]));
        const auto lexicon = norvox::LuxTtsLexiconBuilder::file(entries, platform::files::readText(argv[2]));
        platform::files::writeAtomically(argv[3], std::as_bytes(std::span(lexicon)));
    } catch (const std::exception& error) {
        platform::files::writeToStandardError(std::string("luxtts_resource_builder: ") + error.what() + "\n");
        return 1;
    }
    return 0;
}
