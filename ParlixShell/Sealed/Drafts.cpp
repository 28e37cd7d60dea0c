/*
 * Turns a recording and its description into one byte payload and back, and keeps the payloads as
 * objects of the archive store. Writing encodes the description as JSON, puts its length in front,
 * appends the samples and hands the result to the store to be sealed. Opening runs the other way
 * and checks each part before using it, so that damaged content ends as a closed draft with a log
 * line. The encoder and the decoder must agree on the layout and on the JSON keys.
 */
#include "ParlixShell/Sealed/Drafts.hpp"

#include "ParlixShell/Sealed/InternetDate.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace parlix {
namespace {

using Bytes = ArchiveStore::Bytes;
using platform::Json;

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::optional<std::string> encodeMeta(const Drafts::Meta& meta) {
    if (!std::isfinite(meta.seconds)) return std::nullopt; // JSON has no NaN or infinity
    try {
        Json json = {{"at", InternetDate::format(meta.at)},
                     {"seconds", meta.seconds},
                     {"language", meta.language},
                     {"translating", meta.translating}};
        // Left out when there is no count, so a draft never retried stays distinct from one with 0
        // tries.
        if (meta.tries) json["tries"] = *meta.tries;
        return json.dump();
    } catch (const std::exception&) {
        return std::nullopt; // text that is not UTF-8
    }
}

std::optional<Drafts::Meta> decodeMeta(std::string_view text) {
    // Parsing with exceptions off gives a discarded value for malformed text; that is not an
    // object, so the next check refuses it.
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto at = json.find("at");
    auto seconds = json.find("seconds");
    auto language = json.find("language");
    auto translating = json.find("translating");
    // The types are checked before the typed reads below, which would throw on a mismatch. Any
    // JSON number does for the duration, so both 3 and 3.0 are accepted.
    if (at == json.end() || !at->is_string() || seconds == json.end() || !seconds->is_number() ||
        language == json.end() || !language->is_string() || translating == json.end() || !translating->is_boolean()) {
        return std::nullopt;
    }
    auto when = InternetDate::parse(at->get_ref<const std::string&>());
    if (!when) return std::nullopt;
    Drafts::Meta meta{*when, seconds->get<double>(), language->get<std::string>(), translating->get<bool>(), {}};
    // A null count is treated like an absent one; any other value that is not an integer refuses
    // the whole description.
    if (auto tries = json.find("tries"); tries != json.end() && !tries->is_null()) {
        if (!tries->is_number_integer()) return std::nullopt;
        // A larger value would not survive the conversion to a signed integer: 9223372036854775808
        // is refused, 9223372036854775807 is kept.
        if (tries->is_number_unsigned() && tries->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        meta.tries = tries->get<std::int64_t>();
    }
    return meta;
}

// Shifting gives the same bytes on any machine: 80 becomes 50 00 00 00 in hex.
void appendLittleEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Samples as little-endian bytes: one copy on little-endian machines.
void appendSamples(Bytes& out, std::span<const float> samples) {
    std::size_t at = out.size();
    out.resize(at + samples.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!samples.empty()) std::memcpy(out.data() + at, samples.data(), samples.size() * 4);
    } else {
        for (float sample : samples) {
            auto bits = std::bit_cast<std::uint32_t>(sample);
            for (int shift = 0; shift < 32; shift += 8)
                out[at++] = static_cast<std::uint8_t>(bits >> shift);
        }
    }
}

// Bytes left over after the last whole sample are dropped: 10 bytes give 2 samples. The bytes are
// copied, not viewed as floats, because the audio starts right after JSON of arbitrary length and
// may be misaligned.
std::vector<float> readSamples(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::uint32_t bits = 0;
            // Going from the highest byte down leaves byte 0 in the lowest bits, the reverse of
            // how the samples were written.
            for (int b = 3; b >= 0; --b)
                bits = (bits << 8) | bytes[i * 4 + static_cast<std::size_t>(b)];
            samples[i] = std::bit_cast<float>(bits);
        }
    }
    return samples;
}

// "%.1f" with a point whatever the process locale.
std::string oneDecimal(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

} // namespace

// With 80 bytes of JSON and 3 samples the payload takes 4 + 80 + 12 = 96 bytes. No samples is
// allowed and gives a payload that decodes as hollow.
std::optional<Bytes> Drafts::payload(const Meta& meta, std::span<const float> samples) {
    auto json = encodeMeta(meta);
    if (!json) return std::nullopt;
    Bytes out;
    out.reserve(4 + json->size() + samples.size() * 4);
    appendLittleEndian32(out, static_cast<std::uint32_t>(json->size()));
    out.insert(out.end(), json->begin(), json->end());
    appendSamples(out, samples);
    return out;
}

// Each call takes a fresh random UUID, so a new draft does not replace an earlier one, and starts
// without a retry count.
std::optional<platform::Uuid> Drafts::write(std::span<const float> samples, double seconds, std::string_view language,
                                            bool translating) {
    platform::Uuid id = platform::Uuid::random();
    Meta meta{std::chrono::system_clock::now(), seconds, std::string(language), translating, std::nullopt};
    auto bytes = payload(meta, samples);
    if (!bytes) {
        say("черновик: описание не собралось");
        return std::nullopt;
    }
    if (!store_.write(id, *bytes)) return std::nullopt;
    say("черновик закрыт: " + id.string() + " — " + oneDecimal(seconds) + " с, " + std::to_string(bytes->size()) +
        " Б");
    return id;
}

Drafts::Opened Drafts::decode(const platform::Uuid& id, std::span<const std::uint8_t> bytes) {
    const std::string name = "черновик " + id.string();
    if (bytes.size() < 4) {
        say(name + ": пусто вместо заголовка");
        return {};
    }
    std::uint64_t metaLength = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
                               std::uint64_t{bytes[3]} << 24;
    // 64-bit arithmetic: a damaged length can never wrap around and read past the payload.
    if (metaLength == 0 || bytes.size() < 4 + metaLength) {
        say(name + ": длина заголовка не сходится");
        return {};
    }
    auto meta = decodeMeta(std::string_view(reinterpret_cast<const char*>(bytes.data() + 4), metaLength));
    if (!meta) {
        say(name + ": описание не разобралось");
        return {};
    }
    // In a 96-byte payload, a length of 80 leaves 12 bytes here, or 3 samples; a length of 93
    // would need 97 bytes and was refused above.
    auto audio = bytes.subspan(4 + metaLength);
    // Less than one whole sample counts as no audio, so a draft that is returned holds at least
    // one.
    if (audio.size() < 4) {
        say(name + ": звука нет вовсе");
        return {Opened::Case::hollow, std::nullopt};
    }
    return {Opened::Case::draft, Draft{id, std::move(*meta), readSamples(audio)}};
}

// A failed read gives the default result, closed, just as malformed content does; the caller
// cannot tell them apart.
Drafts::Opened Drafts::open(const platform::Uuid& id) const {
    auto bytes = store_.read(id);
    if (!bytes) return {};
    return decode(id, *bytes);
}

// The payload is replaced as a whole, so the samples must be passed in again even when only the
// description changes. If the description cannot be encoded, the stored draft is left untouched.
bool Drafts::rewrite(const platform::Uuid& id, const Meta& meta, std::span<const float> samples) {
    auto bytes = payload(meta, samples);
    if (!bytes) return false;
    return store_.write(id, *bytes);
}

// The store lists oldest first already; a rewrite replaces the file, so a rewritten draft moves to the end.
std::vector<ArchiveStore::Entry> Drafts::pending() const { return store_.entries(); }

} // namespace parlix
