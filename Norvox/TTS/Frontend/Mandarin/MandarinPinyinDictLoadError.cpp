/*
 * Composes the dictionary error's message from the place; the message is made first, because place
 * is then moved into place_.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDictLoadError.hpp"

namespace norvox {

MandarinPinyinDictLoadError::MandarinPinyinDictLoadError(std::string place)
    : LocalizedError("Mandarin G2P dict " + place + " is truncated"), place_(std::move(place)) {}

MandarinPinyinDictLoadError MandarinPinyinDictLoadError::truncated(std::string place) {
    return MandarinPinyinDictLoadError(std::move(place));
}

} // namespace norvox
