#include "platform/whisper/WindowText.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <utility>

namespace platform::whisper {
namespace {

// The bytes a UTF-8 sequence that starts with this byte takes; 1 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `second` may follow `lead`: the ranges that keep out overlong forms, surrogates and
// code points above U+10FFFF.
bool secondFits(unsigned char lead, unsigned char second) {
    switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return isContinuation(second);
    }
}

// The length of the valid character that starts at `at`, or 0 when none starts there.
std::size_t validAt(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return 1;
    const auto length = sequenceLength(lead);
    if (length == 1 || bytes.size() - at < length) return 0;
    if (!secondFits(lead, static_cast<unsigned char>(bytes[at + 1]))) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
    }
    return length;
}

// The valid characters of `bytes`, in order; every byte that starts no valid character is left out.
std::string validCharacters(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto length = validAt(bytes, at);
        if (length == 0) {
            ++at;
            continue;
        }
        text.append(bytes.substr(at, length));
        at += length;
    }
    return text;
}

// The length of `bytes` less a character cut short at its end: a lead byte followed by fewer
// continuation bytes than it announces.
std::size_t wholeLength(std::string_view bytes) {
    const auto size = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(size, 4); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if (isContinuation(byte)) continue;
        return back < sequenceLength(byte) ? size - back : size;
    }
    return size;
}

// Whether what follows the carried bytes continues their character: completes it as a valid
// one, or (a window too short to hold the rest) brings only more of its continuation bytes.
bool continues(std::string_view carried, std::string_view bytes) {
    const auto length = sequenceLength(static_cast<unsigned char>(carried.front()));
    const auto rest = bytes.substr(0, length - carried.size());
    if (carried.size() + rest.size() < length)
        return std::ranges::all_of(rest, [](char byte) { return isContinuation(static_cast<unsigned char>(byte)); });
    return unicode::isValidUtf8(std::string(carried).append(rest));
}

} // namespace

std::string WindowText::next(std::string_view windowBytes) {
    std::string bytes;
    if (!carried_.empty() && continues(carried_, windowBytes)) bytes = std::move(carried_);
    carried_.clear();
    bytes.append(windowBytes);
    const auto whole = wholeLength(bytes);
    carried_ = bytes.substr(whole);
    bytes.resize(whole);
    return validCharacters(bytes);
}

} // namespace platform::whisper
