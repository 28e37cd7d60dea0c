/*
 * Splits a file into its JSON header and data section, checking the declared length before
 * anything relies on it. The constructor keeps the entries and the section's bounds; callers then
 * pass an entry to fields and the offsets they read from it to spanFault.
 */
#include "platform/core/SafetensorsHeader.hpp"

#include "platform/core/LittleEndian.hpp"

#include <limits>

namespace platform {

SafetensorsHeader::SafetensorsHeader(std::span<const std::uint8_t> file) {
    if (file.size() < 8) throw Error(Fault::tooSmall, 0);
    const std::uint64_t length = littleEndian::u64(file, 0);
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw Error(Fault::lengthPastInt64, length);
    }
    // Subtracting from the size, known to be at least 8, cannot wrap as adding 8 to an untrusted
    // length could. A 20-byte file allows a header of up to 12 bytes.
    if (length > file.size() - 8) throw Error(Fault::lengthPastFile, length);
    const auto header = file.subspan(8, static_cast<std::size_t>(length));
    auto root = Json::parse(header.begin(), header.end());
    if (!root.is_object()) throw Error(Fault::notAnObject, length);
    for (auto& [name, entry] : root.items()) {
        if (name != "__metadata__") members_.emplace_back(name, std::move(entry));
    }
    dataStart_ = static_cast<std::int64_t>(8 + length);
    dataSize_ = static_cast<std::int64_t>(file.size()) - dataStart_;
}

std::optional<SafetensorsHeader::Fields> SafetensorsHeader::fields(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
        return std::nullopt;
    }
    // The pointers refer into `entry`, so the result is usable only while that JSON value lives
    // unchanged.
    return Fields{dtype->get<std::string>(), &*shape, &(*offsets)[0], &(*offsets)[1]};
}

std::optional<SafetensorsHeader::SpanFault> SafetensorsHeader::spanFault(Wide begin, Wide end) const {
    // With 100 data bytes, [0, 100) and the empty [100, 100) pass, while an end of 101 is
    // pastData.
    if (end < begin) return SpanFault::reversed;
    if (begin < 0) return SpanFault::negativeBegin;
    if (end > dataSize_) return SpanFault::pastData;
    return std::nullopt;
}

} // namespace platform
