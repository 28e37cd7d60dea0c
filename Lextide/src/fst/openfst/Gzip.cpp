/*
 * Packs and unpacks a gzip member by handing zlib the whole input and collecting its output in
 * chunks of 65,536 bytes. Each direction keeps its stream in an owner whose destructor frees
 * zlib's state on return and on throw alike. Unpacking reports failure as an empty optional,
 * packing by std::runtime_error.
 */
#include "Lextide/src/fst/openfst/Gzip.hpp"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace lextide::fst {
namespace {

constexpr int gzipWindow = 15 + 16; // the largest window, with a gzip header and trailer

struct InflateStream {
    z_stream stream{};
    // Set only after inflateInit2 succeeds, so a failed start never reaches inflateEnd.
    bool open = false;
    ~InflateStream() {
        if (open) inflateEnd(&stream);
    }
};

struct DeflateStream {
    z_stream stream{};
    bool open = false;
    ~DeflateStream() {
        if (open) deflateEnd(&stream);
    }
};

} // namespace

std::optional<std::string> gunzip(std::string_view member) {
    InflateStream z;
    if (inflateInit2(&z.stream, gzipWindow) != Z_OK) return std::nullopt;
    z.open = true;
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.stream.avail_in = static_cast<uInt>(member.size());
    std::string out;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        z.stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.stream.avail_out = static_cast<uInt>(chunk.size());
        const int status = inflate(&z.stream, Z_NO_FLUSH);
        // Appended before the status is looked at, because the call that returns Z_STREAM_END can
        // also deliver the last bytes.
        out.append(chunk.data(), chunk.size() - z.stream.avail_out);
        if (status == Z_STREAM_END) return out;
        // Anything else than progress (an error, or input that ends before the member does) fails.
        if (status != Z_OK) return std::nullopt;
    }
}

std::string gzip(std::string_view bytes, const std::string& storedName) {
    DeflateStream z;
    if (deflateInit2(&z.stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: deflateInit2 failed");
    z.open = true;
    std::vector<char> name(storedName.begin(), storedName.end());
    name.push_back('\0');
    // zlib keeps pointers to this header and to `name` and reads them while deflating, so both
    // must outlive the loop. The zeroed time field keeps the output independent of when it is
    // made.
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3; // Unix
    if (deflateSetHeader(&z.stream, &header) != Z_OK) throw std::runtime_error("gzip: deflateSetHeader failed");
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    std::vector<char> chunk(1 << 16);
    for (int status = Z_OK; status != Z_STREAM_END;) {
        z.stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.stream.avail_out = static_cast<uInt>(chunk.size());
        // Z_OK here means the chunk filled up: 100,000 packed bytes take two rounds, 65,536 and
        // then 34,464.
        status = deflate(&z.stream, Z_FINISH);
        if (status == Z_STREAM_ERROR) throw std::runtime_error("gzip: deflate failed");
        out.append(chunk.data(), chunk.size() - z.stream.avail_out);
    }
    return out;
}

} // namespace lextide::fst
