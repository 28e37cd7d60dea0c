/*
 * Compresses text with zlib and supplies a small lexicon and auxiliary document, which
 * writeResources() puts on disk as a resource folder. The compressed forms share one routine and
 * differ only in the window argument they hand to it. The lexicon is stored as raw DEFLATE in
 * spite of its .zz suffix, while the JSON is stored as plain text. The sample texts depend on each
 * other: phrases and flag sets refer to words whose rows are in the lexicon, apart from a few left
 * out of it.
 */
#include "tests/support/LuxTtsFixtures.hpp"

#include "platform/core/Files.hpp"

#include <zlib.h>

#include <span>
#include <stdexcept>

namespace testsupport::luxtts {
namespace {

// The sign of windowBits picks the container: zlib writes a bare DEFLATE stream for a negative
// value and adds its header and checksum trailer for a positive one.
std::vector<std::uint8_t> deflated(std::string_view text, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound() gives the worst-case size for this stream, so one deflate() call with
    // Z_FINISH can take the whole text without an output loop.
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out is the real length, and the buffer shrinks from the bound to it.
    out.resize(stream.total_out);
    // The stream is released before the status is checked, so a failed run does not leak zlib's
    // state.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

} // namespace

std::vector<std::uint8_t> rawDeflate(std::string_view text) { return deflated(text, -15); }

std::vector<std::uint8_t> zlibDeflate(std::string_view text) { return deflated(text, 15); }

// Columns: word, mid, final, unstr, vowel, pause, start, rvar.
std::string tinyLexicon() {
    // Trailing columns may be missing, but an empty column in the middle keeps its tab. In the row
    // for "at", the double tab leaves final empty, so ət lands in unstr and æɾ in vowel.
    return "alpha\tˈælfə\t\t\t\tˈælfəʔ\n"
           "beta\tbˈeɪtə\n"
           "gamma\tɡˈæmə\n"
           "delta\tdˈɛltə\n"
           "and\tænd\n"
           "at\tæt\t\tət\tæɾ\n"
           "your\tjʊə\t\tjə\tjʊəɹ\n"
           "it\tɪt\n"
           "bat\tbæt\n"
           "stressed\tstɹˈɛst\n"
           "apple\tˈæpəl\n"
           "ran\tɹˈæn\n"
           "the\tðə\tðˈiː\t\tðiː\t\tðˈə\tðəɹ\n"
           "end\tˈɛnd\tˈɛndˌiŋ\n"
           "cat\tkˈæt\n"
           "dog\tdˈɔɡ\n"
           "bus\tbˈʌs\n"
           "get\tɡˈɛt\n"
           "value\tvˈæljuː\n"
           "server\tsˈɜːvɚ\n"
           "max\tmˈæks\n"
           "to\ttuː\n"
           "had\thˈæd\n"
           "will\twˈɪl\n"
           "go\tɡˈoʊ\n"
           "record\tɹˈɛkɚd\n"
           "read\tɹˈiːd\n"
           "new\tnˈuː\n"
           "york\tjˈɔːɹk\n"
           "city\tsˈɪɾi\n"
           "state\tstˈeɪt\n"
           "well-known\twˈɛlnˈoʊn\n"
           "well\twˈɛl\n"
           "nasa\tnˈæsə\n"
           "caf\tkˈæf\n"
           "i\tˈaɪ\n"
           "i'll\tˈaɪl\n";
}

// "new york" is also the start of "new york city", so both a phrase and its longer form can match
// at one place. "but" and "usa" stand in flag sets without a lexicon row.
std::string tinyAux() {
    return R"({
  "phrases": {
    "new york": {"mid": "nˈuːjˈɔːɹk", "midcap": "NˈuːJˈɔːɹk"},
    "new york city": {"mid": "nˌuːjˌɔːɹksˈɪɾi", "startcap": "Sˈɪɾi", "start": "sˈɪɾi"},
    "the end": {"final": "ðəˈɛnd"},
    "at it": {"start": "ætˈɪt", "flags": ["$atend"]},
    "go to": {"vowel": "ɡˈoʊtʊ", "r": "ɡˈoʊtəɹ"}
  },
  "homographs": {
    "record": {"verb": "ɹɪkˈɔːɹd", "noun": "ɹˈɛkɚd"},
    "read": {"past": "ɹˈɛd", "verb": "ɹˈiːd"}
  },
  "flag_sets": {
    "verbf": ["to", "will"],
    "verbsf": ["it"],
    "nounf": ["the"],
    "pastf": ["had"],
    "verbextend": ["well"],
    "pause": ["and"],
    "brk": ["but"],
    "allcaps": ["nasa", "usa"],
    "abbrev": ["usa"]
  },
  "letters": {
    "a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "e": "ˈiː", "g": "dʒˈiː", "h": "ˈeɪtʃ", "k": "kˈeɪ", "m": "ˈɛm",
    "p": "pˈiː", "q": "kjˈuː", "s": "ˈɛs", "t": "tˈiː", "v": "vˈiː", "w": "dˈʌbəljuː", "y": "wˈaɪ",
    "z": "zˈiː", "u": "jˈuː", "é": "ˈiː", "r": "ˈɑːɹ", "n": "ˈɛn", "o": "ˈoʊ", "l": "ˈɛl", "x": "ks"
  }
})";
}

void writeResources(const std::filesystem::path& folder, std::string_view lexicon, std::string_view aux) {
    platform::files::createDirectories(folder);
    const auto compressed = rawDeflate(lexicon);
    platform::files::writeAtomically(folder / "luxtts_en_us_lexicon.tsv.zz", std::as_bytes(std::span(compressed)));
    platform::files::writeAtomically(folder / "luxtts_en_us_g2p_aux.json", aux);
}

} // namespace testsupport::luxtts
