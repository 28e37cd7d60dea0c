/*
 * Converts byte spans to and from raw DEFLATE with zlib's streaming calls. Both directions run the
 * same loop: hand over the next input slice once the last is used up, enlarge the output vector,
 * let zlib fill the new room, then trim the vector to what was written, until zlib reports the end
 * of the stream. Slices and room are capped at what zlib's uInt counters hold, so larger data
 * passes in several rounds.
 */
#include "platform/core/RawDeflate.hpp"

#include "platform/core/PlatformError.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace platform::rawdeflate {
namespace {

// The window bits that select a raw stream: no header is read and no check value expected.
constexpr int rawWindowBits = -15;

[[noreturn]] void fail(const std::string& reason) {
    throw PlatformError::cocoa(CocoaErrorCode::fileReadCorruptFile,
                               "The compressed data could not be decompressed (zlib: " + reason + ").");
}

struct DeflateEnd {
    void operator()(z_stream* stream) const noexcept {
        deflateEnd(stream);
        delete stream;
    }
};

struct InflateEnd {
    void operator()(z_stream* stream) const noexcept {
        inflateEnd(stream);
        delete stream;
    }
};

} // namespace

std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<z_stream, InflateEnd> stream;
    {
        // make_unique zeroes the stream, which selects zlib's default allocators. Ownership moves
        // to the deleter that calls inflateEnd only after initialisation has succeeded; on failure
        // just the memory is freed.
        auto fresh = std::make_unique<z_stream>();
        if (inflateInit2(fresh.get(), rawWindowBits) != Z_OK) fail("cannot start the decoder");
        stream.reset(fresh.release());
    }
    std::vector<std::uint8_t> output;
    const auto chunkCeiling = static_cast<std::size_t>(std::numeric_limits<uInt>::max());
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream->avail_in == 0 && consumed < compressed.size()) {
            const auto take = std::min(compressed.size() - consumed, chunkCeiling);
            // zlib declares next_in without const but does not write through it.
            stream->next_in = const_cast<Bytef*>(compressed.data() + consumed);
            stream->avail_in = static_cast<uInt>(take);
            consumed += take;
        }
        const std::size_t before = output.size();
        // The room equals the output so far, at least 64 KiB: 64 KiB, then 64 more, then 128, so a
        // full vector doubles and the copying stays proportional to the final size.
        const std::size_t room =
            std::min<std::size_t>(std::max<std::size_t>(before, std::size_t{64} * 1024), chunkCeiling);
        output.resize(before + room);
        stream->next_out = output.data() + before;
        stream->avail_out = static_cast<uInt>(room);
        status = ::inflate(stream.get(), Z_NO_FLUSH);
        output.resize(before + room - stream->avail_out);
        // Z_BUF_ERROR only means that no progress was possible in this round. It is final when no
        // input is left to supply, as for an empty or cut-short stream; without this check the
        // loop would never end.
        if (status == Z_BUF_ERROR && stream->avail_in == 0 && consumed == compressed.size())
            fail("unexpected end of stream");
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            fail(stream->msg ? stream->msg : "error " + std::to_string(status));
        }
    }
    // zlib stops at the end of the stream, so surplus bytes show up either as unread input in the
    // current slice or as slices never handed over.
    if (stream->avail_in != 0 || consumed != compressed.size()) fail("data after the end of the stream");
    return output;
}

std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes) {
    const auto failed = [](const std::string& reason) {
        return PlatformError::cocoa(CocoaErrorCode::fileWriteUnknown,
                                    "The data could not be compressed (zlib: " + reason + ").");
    };
    std::unique_ptr<z_stream, DeflateEnd> stream;
    {
        auto fresh = std::make_unique<z_stream>();
        if (deflateInit2(fresh.get(), Z_BEST_COMPRESSION, Z_DEFLATED, rawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw failed("cannot start the encoder");
        stream.reset(fresh.release());
    }
    const auto chunkCeiling = static_cast<std::size_t>(std::numeric_limits<uInt>::max());
    std::vector<std::uint8_t> output;
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream->avail_in == 0 && consumed < bytes.size()) {
            const auto take = std::min(bytes.size() - consumed, chunkCeiling);
            stream->next_in = const_cast<Bytef*>(bytes.data() + consumed);
            stream->avail_in = static_cast<uInt>(take);
            consumed += take;
        }
        const std::size_t before = output.size();
        // Grows by half of the output so far, at least 64 KiB: a full 256 KiB gets 128 KiB more.
        const std::size_t room =
            std::min<std::size_t>(std::max<std::size_t>(before / 2, std::size_t{64} * 1024), chunkCeiling);
        output.resize(before + room);
        // The flush argument below turns to Z_FINISH with the last slice and stays there, since
        // `consumed` no longer changes; zlib requires that once finishing has begun. Empty input
        // finishes on the first round and still yields a valid stream.
        stream->next_out = output.data() + before;
        stream->avail_out = static_cast<uInt>(room);
        // Finish only once every input byte is handed over.
        status = ::deflate(stream.get(), consumed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
        output.resize(before + room - stream->avail_out);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            throw failed(stream->msg ? stream->msg : "error " + std::to_string(status));
    }
    return output;
}

} // namespace platform::rawdeflate
