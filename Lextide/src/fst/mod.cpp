/*
 * Unpacks the embedded grammars on demand and hands out one shared, read-only instance of each. A
 * first request goes from grammar() through load_gz to read_gz, which unzips the member, checks
 * its header and parses it. read_gz reports a failure to its caller, whereas load_gz prints it and
 * ends the process.
 */
#include "Lextide/src/fst/mod.hpp"

#include "Lextide/src/fst/embedded.hpp"
#include "Lextide/src/fst/openfst/Gzip.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lextide::fst {
namespace {

constexpr std::string_view notGzip = "bundled grammar is valid gzip";
constexpr std::string_view notOpenFst = "bundled grammar is valid OpenFST binary";

// Atomic because grammars with different ids can finish loading on different threads at once,
// while another thread reads the count.
std::atomic<std::size_t> loadedCount{0};

// Reads the fixed header fields of an OpenFst binary file, little-endian.
class HeaderReader {
public:
    explicit HeaderReader(std::string_view bytes) : bytes_(bytes) {}

    template <typename T> std::optional<T> number() {
        // offset_ never passes the end, so this subtraction cannot wrap.
        if (bytes_.size() - offset_ < sizeof(T)) return std::nullopt;
        T value;
        // Copied bytewise because fields need not be aligned: after the magic number and the text
        // "vector" the offset is 4 + 4 + 6 = 14.
        std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }

    std::optional<std::string_view> text() {
        const auto length = number<std::int32_t>();
        if (!length || *length < 0 || static_cast<std::size_t>(*length) > bytes_.size() - offset_) return std::nullopt;
        const auto value = bytes_.substr(offset_, static_cast<std::size_t>(*length));
        offset_ += value.size();
        return value;
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// The header checks of the format, in order: magic, machine type, arc type, version, flags.
bool headerIsValid(std::string_view bytes) {
    HeaderReader header(bytes);
    // An empty optional compares unequal to any value, so a header cut short fails here as well.
    if (header.number<std::uint32_t>() != 0x7eb2fdd6u) return false;
    if (header.text() != "vector" || header.text() != "standard") return false;
    const auto version = header.number<std::int32_t>();
    const auto flags = header.number<std::int32_t>();
    return version && *version >= 2 && flags && *flags <= 7;
}

} // namespace

std::optional<Grammar> read_gz(std::string_view member, std::string_view& failure) {
    const auto unpacked = gunzip(member);
    if (!unpacked) {
        failure = notGzip;
        return std::nullopt;
    }
    // The parser receives the whole unpacked data, header included.
    auto grammar = headerIsValid(*unpacked) ? Grammar::fromBinary(*unpacked) : std::nullopt;
    if (!grammar) failure = notOpenFst;
    return grammar;
}

Grammar load_gz(const unsigned char* data, std::size_t length) {
    std::string_view failure;
    auto grammar = read_gz(std::string_view(reinterpret_cast<const char*>(data), length), failure);
    if (!grammar) {
        std::fprintf(stderr, "lextide: %.*s\n", static_cast<int>(failure.size()), failure.data());
        std::abort();
    }
    return std::move(*grammar);
}

const Grammar& grammar(GrammarId id) {
    static std::array<std::once_flag, grammarCount> once;
    static std::array<std::optional<Grammar>, grammarCount> loaded;
    const auto index = static_cast<std::size_t>(id);
    // Concurrent first callers for one id wait for the same load, while other ids have flags of
    // their own. Since load_gz returns only with a grammar, the optional is filled whenever it is
    // dereferenced below.
    std::call_once(once[index], [index] {
        const auto& embedded = embedded::grammars[index];
        loaded[index] = load_gz(embedded.data, embedded.size);
        ++loadedCount;
    });
    return *loaded[index];
}

std::size_t grammars_loaded() { return loadedCount.load(); }

} // namespace lextide::fst
