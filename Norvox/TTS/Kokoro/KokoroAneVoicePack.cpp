/*
 * Holds the style table of one voice and converts it between its JSON form, its raw little-endian
 * file and memory. Both loaders collect plain floats and finish in the constructor, whose size
 * check keeps incomplete tables from becoming objects. slice and binaryData rely on that check and
 * do none of their own. The raw path copies bit patterns, whereas the JSON path narrows doubles to
 * floats.
 */
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/SinglePrecision.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace norvox {
namespace {

using platform::Json;
constexpr std::size_t rows = KokoroAneConstants::voicePackRows;
constexpr std::size_t columns = KokoroAneConstants::voicePackCols;
constexpr std::size_t timbreWidth = columns / 2;
static_assert(rows * columns == KokoroAneVoicePack::valueCount);

// The bytes of a little-endian float, whatever the host's order.
std::uint32_t littleEndian(std::uint32_t bits) {
    // Swapping bytes twice restores them, so the same function serves for reading and for writing.
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(bits);
    return bits;
}

// Appends the row's 256 numbers, or fails naming the row.
void appendRow(const Json& payload, std::size_t rowNumber, std::vector<float>& storage) {
    // JSON members count rows from 1, while storage counts from 0: member "1" fills values 0 to
    // 255.
    const auto found = payload.find(std::to_string(rowNumber));
    // The order matters: the iterator is tested against the end before it is dereferenced, and the
    // type and width before the elements are scanned.
    const bool usable = found != payload.end() && found->is_array() && found->size() == columns &&
                        std::all_of(found->begin(), found->end(), [](const Json& v) { return v.is_number(); });
    if (!usable) {
        throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(rowNumber) + " missing or not " +
                                               std::to_string(columns) + " numbers");
    }
    for (const auto& value : *found)
        storage.push_back(singlePrecision(value.get<double>()));
}

} // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != valueCount) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(valueCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::string_view json) {
    const auto payload = Json::parse(json);
    if (!payload.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> storage;
    storage.reserve(valueCount);
    // Rows are fetched by number rather than in the object's own order, because their place in
    // storage is what slice computes with. Extra members are ignored.
    for (std::size_t row = 1; row <= rows; ++row)
        appendRow(payload, row, storage);
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::load(platform::files::FileSystem& files, const std::filesystem::path& path) {
    if (!platform::files::exists(files, path)) throw KokoroAneError::voicePackMissing(path);
    const auto bytes = platform::files::readAll(files, path);
    // Dividing would drop a partial trailing float unnoticed, so that case fails here; a whole but
    // wrong number of floats is left to the constructor.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    }
    std::vector<float> storage(bytes.size() / sizeof(float));
    for (std::size_t i = 0; i < storage.size(); ++i) {
        std::uint32_t bits = 0;
        // Copying through an integer avoids any alignment demand on the byte buffer and lets the
        // order be corrected before the bits become a float.
        std::memcpy(&bits, bytes.data() + i * sizeof(float), sizeof bits);
        storage[i] = std::bit_cast<float>(littleEndian(bits));
    }
    return KokoroAneVoicePack(std::move(storage));
}

std::vector<std::byte> KokoroAneVoicePack::binaryData() const {
    std::vector<std::byte> bytes(byteCount);
    for (std::size_t i = 0; i < storage_.size(); ++i) {
        const auto bits = littleEndian(std::bit_cast<std::uint32_t>(storage_[i]));
        std::memcpy(bytes.data() + i * sizeof bits, &bits, sizeof bits);
    }
    return bytes;
}

KokoroAneVoicePack::Style KokoroAneVoicePack::slice(std::size_t phonemeCount) const {
    // Counts of 0 and 1 both give row 0, 510 gives row 509, and longer strings such as 600 stay on
    // row 509.
    const auto row = std::clamp<std::size_t>(phonemeCount, 1, rows) - 1;
    const auto begin = storage_.begin() + static_cast<std::ptrdiff_t>(row * columns);
    // The halves are swapped relative to storage: Style names styleS first, and that is the row's
    // second half.
    return {std::vector<float>(begin + timbreWidth, begin + columns), std::vector<float>(begin, begin + timbreWidth)};
}

} // namespace norvox
