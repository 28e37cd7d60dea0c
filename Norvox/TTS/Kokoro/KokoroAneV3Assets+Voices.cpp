/*
 * Turns a voice name into a checked local file of raw floats for the English, Mandarin and
 * Japanese variants. ensureVoice drives the rest: it checks the name against the language, tries
 * two places under the root, and downloads at the base revision only when neither holds a valid
 * voice. English voices other than af_heart arrive as JSON and are decoded into the raw layout
 * that the .bin files use. Nothing is written until the bytes pass isValidVoice.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "Norvox/TTS/Kokoro/SinglePrecision.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace norvox::KokoroAneV3Assets {
namespace {

using platform::Json;

// Voice files are little-endian floats, the native order of every supported machine.
static_assert(std::endian::native == std::endian::little);

// 510 rows of 256 four-byte floats make 522,240 bytes, the size a voice must have.
constexpr std::size_t rows = 510;
constexpr std::size_t columns = 256;

// An empty list means the variant has no voices here; validateVoice turns it into its own error.
std::vector<std::string_view> voicePrefixes(KokoroAneVariant variant) {
    switch (variant) {
    case KokoroAneVariant::english: return {"af_", "am_", "bf_", "bm_"};
    case KokoroAneVariant::mandarin: return {"zf_", "zm_"};
    case KokoroAneVariant::japanese: return {"jf_", "jm_"};
    default: return {};
    }
}

// Where the voice lives in the repository at the base revision.
std::string remoteVoicePath(const std::string& name, KokoroAneVariant variant) {
    switch (variant) {
    case KokoroAneVariant::mandarin: return "ANE-zh/voices/" + name + ".bin";
    case KokoroAneVariant::japanese: return "ANE-ja/voices/" + name + ".bin";
    // The .json ending is what later makes ensureVoice decode the download instead of copying it.
    default: return name == "af_heart" ? "ANE/af_heart.bin" : "voices/" + name + ".json";
    }
}

// An exponent field of all ones marks an infinity or a NaN: 0x7F800000 is refused, while
// 0x7F7FFFFF, the largest finite float, passes.
bool isFiniteFloat(std::uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

} // namespace

bool isValidVoice(std::span<const std::byte> bytes) {
    if (bytes.size() != KokoroAneVoicePack::byteCount) return false;
    // The exact size was checked first and is a multiple of 4, so the last four-byte read ends at
    // the end of the span.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes.data() + offset, 4);
        if (!isFiniteFloat(bits)) return false;
    }
    return true;
}

// The allowed characters leave out "/" and ".", so a name that passes can be joined into local and
// remote paths as a single file name.
void validateVoice(std::string_view name, KokoroAneVariant variant) {
    const auto prefixes = voicePrefixes(variant);
    if (prefixes.empty()) throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    const bool known = std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return name.starts_with(p); });
    const bool plain = std::all_of(name.begin(), name.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!known || !plain)
        throw KokoroAneError::invalidVoicePack("Voice '" + std::string(name) + "' does not belong to " +
                                               std::string(rawValue(variant)));
}

std::vector<std::byte> decodeEnglishVoice(std::string_view json) {
    const auto object = Json::parse(json);
    if (!object.is_object()) throw Json::type_error::create(302, "an English voice must be an object", &object);
    std::vector<std::byte> raw;
    raw.reserve(KokoroAneVoicePack::byteCount);
    // Rows are looked up by key, so their order in the JSON does not matter and other keys are
    // ignored. Row n starts at byte (n - 1) * 1024, for example row 2 at byte 1024.
    for (std::size_t n = 1; n <= rows; ++n) {
        const auto invalidRow = [&] {
            return KokoroAneError::invalidVoicePack("Invalid English voice row " + std::to_string(n));
        };
        const auto row = object.find(std::to_string(n));
        if (row == object.end() || !row->is_array() || row->size() != columns) throw invalidRow();
        std::vector<float> values;
        values.reserve(columns);
        for (const auto& number : *row) {
            if (!number.is_number()) throw Json::type_error::create(302, "voice values must be numbers", &number);
            const auto value = singlePrecision(number.get<double>());
            // Checked after narrowing, because a value such as 1e300 is finite as a double but not
            // as a float.
            if (!std::isfinite(value)) throw invalidRow();
            values.push_back(value);
        }
        for (const auto value : values) {
            const auto bits = std::bit_cast<std::uint32_t>(value);
            const auto* bytes = reinterpret_cast<const std::byte*>(&bits);
            raw.insert(raw.end(), bytes, bytes + 4);
        }
    }
    return raw;
}

std::filesystem::path ensureVoice(const ModelHub& hub, std::string_view voice, KokoroAneVariant variant,
                                  const std::filesystem::path& root, const platform::CancellationToken& token) {
    validateVoice(voice, variant);
    const std::string name(voice);
    for (auto candidate : {root / (name + ".bin"), root / "voices" / (name + ".bin")}) {
        // An unreadable or invalid file is passed over, not deleted; a bad copy under "voices" is
        // replaced by the write below.
        if (const auto mapped = readInstalled(candidate); mapped && isValidVoice(mapped->bytes())) return candidate;
    }
    const auto remote = remoteVoicePath(name, variant);
    const auto downloaded = fetch(hub, remote, pins().baseRevision, token);
    std::vector<std::byte> bytes;
    if (remote.ends_with(".json"))
        bytes =
            decodeEnglishVoice(std::string_view(reinterpret_cast<const char*>(downloaded.data()), downloaded.size()));
    else
        bytes.assign(reinterpret_cast<const std::byte*>(downloaded.data()),
                     reinterpret_cast<const std::byte*>(downloaded.data()) + downloaded.size());
    // For a downloaded .bin this is the first look at the content, so it must stay ahead of the
    // write.
    if (!isValidVoice(bytes)) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    auto local = root / "voices" / (name + ".bin");
    platform::files::createDirectories(hub.fileSystem(), local.parent_path());
    platform::files::writeAtomically(hub.fileSystem(), local, bytes);
    return local;
}

} // namespace norvox::KokoroAneV3Assets
