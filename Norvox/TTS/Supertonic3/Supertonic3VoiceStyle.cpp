/*
 * Loads a voice style in three stages: read the file, decode its JSON, then check the declared
 * dims before flattening both components. Failures in the first two stages are rethrown as one
 * error kind that carries the path.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"
#include "platform/core/Files.hpp"

namespace norvox {
namespace {

namespace constants = Supertonic3Constants;

void requireDims(const char* component, const std::vector<std::int64_t>& expected,
                 const std::vector<std::int64_t>& got) {
    if (got != expected) throw Supertonic3Error::voiceStyleShapeMismatch(component, expected, got);
}

// Appends row after row, so the column index runs fastest. `count` only sets the reservation; the
// length of the result comes from the data.
std::vector<float> flattened(const Supertonic3VoiceStyleData::Component& component, std::size_t count) {
    std::vector<float> values;
    values.reserve(count);
    for (const auto& rows : component.data)
        for (const auto& row : rows)
            values.insert(values.end(), row.begin(), row.end());
    return values;
}

} // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& url,
                                                  platform::files::FileSystem& files) {
    std::string text;
    try {
        text = platform::files::readText(files, url);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(), error.what());
    }
    // Declared outside the try block so that the shape checks below run after it, and their
    // mismatch errors are not caught and reported as decode failures.
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(text);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(), std::string("decode: ") + error.what());
    }
    requireDims("style_ttl", {1, constants::ttlStyleTokens, constants::ttlStyleDim}, data.styleTtl.dims);
    requireDims("style_dp", {1, constants::dpStyleTokens, constants::dpStyleDim}, data.styleDp.dims);
    // The stem drops the folder and the last extension, so "voice_styles/M1.json" gives "M1".
    return {url.stem().string(), flattened(data.styleTtl, constants::ttlStyleTokens * constants::ttlStyleDim),
            data.styleTtl.dims, flattened(data.styleDp, constants::dpStyleTokens * constants::dpStyleDim),
            data.styleDp.dims};
}

} // namespace norvox
