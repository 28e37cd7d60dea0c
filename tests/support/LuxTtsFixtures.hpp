#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Fixture files of the LuxTTS front end: compressed lexicons, a small lexicon and aux document
// that cover every variant, phrase form, flag set and letter, and a token table.
namespace testsupport::luxtts {

// `text` as one raw DEFLATE stream, and as a zlib stream with its RFC 1950 header and trailer.
std::vector<std::uint8_t> rawDeflate(std::string_view text);
std::vector<std::uint8_t> zlibDeflate(std::string_view text);

// The small lexicon (tab-separated rows) and aux document the converter's tests run on.
std::string tinyLexicon();
std::string tinyAux();

// Writes "luxtts_en_us_lexicon.tsv.zz" (the lexicon deflated) and "luxtts_en_us_g2p_aux.json"
// into `folder`, creating it.
void writeResources(const std::filesystem::path& folder, std::string_view lexicon, std::string_view aux);

} // namespace testsupport::luxtts
