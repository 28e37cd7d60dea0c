/*
 * Keeps one constant row of window figures per chunk size and answers each query by indexing that
 * table, after a compile-time check of the two columns that follow from the sample count.
 */
#include "Norvox/Streaming/StreamingChunkSize.hpp"

namespace norvox {
namespace {

struct Row {
    int chunkSamples;
    int shiftSamples;
    int melFrames;
    int validOutputLen;
    int preCacheSize;
    int durationMs;
    std::string_view modelSubdirectory;
};

// In the order of the cases.
constexpr std::array<Row, allStreamingChunkSizes.size()> rows{{
    {2560, 1280, 17, 2, 16, 160, "160ms"},
    {10080, 5120, 64, 4, 9, 630, "320ms"},
    {20480, 20480, 129, 16, 16, 1280, "1280ms"},
}};

// The enum's numeric value is the index, so a reordered or added case needs its row moved or added
// likewise.
constexpr const Row& row(StreamingChunkSize size) { return rows[static_cast<std::size_t>(size)]; }

// Stops the build on an inconsistent row: 10080 samples must give 10080 / 160 + 1 = 64 mel frames
// and 10080 / 16 = 630 ms.
static_assert([] {
    for (const auto& r : rows) {
        if (r.melFrames != r.chunkSamples / 160 + 1 || r.durationMs != r.chunkSamples / 16) return false;
    }
    return true;
}());

} // namespace

int chunkSamples(StreamingChunkSize size) { return row(size).chunkSamples; }
int shiftSamples(StreamingChunkSize size) { return row(size).shiftSamples; }
int melFrames(StreamingChunkSize size) { return row(size).melFrames; }
int validOutputLen(StreamingChunkSize size) { return row(size).validOutputLen; }
int preCacheSize(StreamingChunkSize size) { return row(size).preCacheSize; }
int durationMs(StreamingChunkSize size) { return row(size).durationMs; }
std::string_view modelSubdirectory(StreamingChunkSize size) { return row(size).modelSubdirectory; }

} // namespace norvox
