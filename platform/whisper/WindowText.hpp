#pragma once

#include <string>
#include <string_view>

namespace platform::whisper {

// Turns the token bytes of successive decoded windows into valid UTF-8 text. A token may end
// inside a multi-byte character whose remaining bytes come with the next token, possibly in the
// next window: the bytes are joined before they are decoded, a character cut at a window's end
// is carried to the next window, and one that is never completed is dropped. Every other byte
// that starts no valid character (a stray continuation byte, an overlong form, a surrogate, a
// lead byte the next token does not continue) is dropped too: the text never holds U+FFFD for
// bytes the recognizer made.
//
// One per recognition; not thread-safe.
class WindowText {
public:
    // The text of a window from the bytes of its tokens, joined in order.
    std::string next(std::string_view windowBytes);

private:
    std::string carried_; // the first bytes of a character cut at the last window's end
};

} // namespace platform::whisper
