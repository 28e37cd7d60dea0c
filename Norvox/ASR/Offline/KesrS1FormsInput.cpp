/*
 * Turns a context and its options into fixed-size integer arrays, checking the arguments on the
 * way. The arrays start zero-filled, so encoding writes just the kept bytes and leaves the rest as
 * padding.
 */
#include "Norvox/ASR/Offline/KesrS1FormsInput.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"

#include <algorithm>

namespace norvox {
namespace {

// Writes at most `limit` bytes of `text` as byte + 1; gives whether the text was longer.
bool encode(std::string_view text, std::size_t limit, std::int32_t* ids) {
    // The cut counts bytes, so it may fall inside a multi-byte character.
    const auto kept = std::min(text.size(), limit);
    // Without the unsigned cast a byte above 127 could turn negative; 0xE2 becomes 226 + 1 = 227.
    for (std::size_t i = 0; i < kept; ++i)
        ids[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > limit;
}

} // namespace

KesrS1FormsInput::KesrS1FormsInput(std::string_view context, const std::vector<std::string_view>& options) {
    if (context.empty()) throw KesrS1FormsError::emptyContext();
    if (options.size() < 2 || options.size() > slots) {
        throw KesrS1FormsError::invalidOptionCount(static_cast<int>(std::min<std::size_t>(options.size(), 1u << 30)));
    }
    contextWasTruncated = encode(context, contextBytes, contextIds.data());
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw KesrS1FormsError::emptyOption(static_cast<int>(i));
        // Option 2, for example, starts at id 2 × 96 = 192.
        if (encode(options[i], optionBytes, optionIds.data() + i * optionBytes))
            truncatedOptionIndices.push_back(static_cast<int>(i));
        optionMask[i] = 1;
    }
}

} // namespace norvox
