/*
 * Feeds WindowText windows of raw token bytes and compares the text returned for each one. The
 * tables cover UTF-8 characters cut between windows, characters split between tokens of one
 * window, and byte runs that are not valid UTF-8; a last test joins the output of a long mixed
 * text and compares it whole. The table tests go through textsOf, as does the long one, and it
 * keeps a single WindowText for the whole list because bytes carried from one window to the next
 * are what is being tested.
 */
#include "platform/whisper/WindowText.hpp"

#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::whisper::WindowText;

namespace {

using Tokens = std::vector<std::string>; // the bytes of one window's tokens, in order

// Windows of token bytes in, texts out, through one WindowText, as the recognizer feeds it:
// the bytes of a window's tokens joined.
std::vector<std::string> textsOf(const std::vector<Tokens>& windows) {
    WindowText joiner;
    std::vector<std::string> texts;
    texts.reserve(windows.size());
    for (const auto& window : windows) {
        std::string bytes;
        for (const auto& token : window)
            bytes += token;
        // Called for an empty window as well, so there is exactly one text per window and the
        // expected lists must match in length.
        texts.push_back(joiner.next(bytes));
    }
    return texts;
}

// Characters of two, three and four bytes, spelled as bytes because the cases cut them with
// substr, which counts bytes: ya.substr(0, 1) is the lone lead D1.
const std::string ya = "\xD1\x8F";            // я
const std::string zhong = "\xE4\xB8\xAD";     // 中
const std::string smile = "\xF0\x9F\x98\x80"; // 😀
// U+FFFD in UTF-8, the character that decoders often put in place of bad bytes.
const std::string replacement = "\xEF\xBF\xBD";

struct Case {
    const char* what;
    std::vector<Tokens> windows;
    std::vector<std::string> texts;
};

} // namespace

TEST(WindowText, CharactersCutAtAWindowsEndJoinTheNextWindowOrAreDropped) {
    // A cut character belongs to the window that completes it: "a" plus F0, then 9F 98 80 plus
    // "b", must give "a" and then the whole emoji with "b". A tail in the last window has nothing
    // to complete it and just never appears.
    const std::vector<Case> cases{
        {"whole characters pass", {{"я ", zhong, smile}}, {"я " + zhong + smile}},
        {"Cyrillic cut after its lead", {{"Привет, ", ya.substr(0, 1)}, {ya.substr(1), " тут"}}, {"Привет, ", "я тут"}},
        {"CJK cut after two bytes", {{zhong.substr(0, 2)}, {zhong.substr(2), "文"}}, {"", "中文"}},
        {"emoji cut after one byte", {{"a", smile.substr(0, 1)}, {smile.substr(1), "b"}}, {"a", smile + "b"}},
        {"emoji cut across three windows",
         {{smile.substr(0, 1)}, {smile.substr(1, 2)}, {smile.substr(3)}},
         {"", "", smile}},
        {"an incomplete tail at the end is dropped", {{"ok ", zhong.substr(0, 2)}}, {"ok "}},
        {"a cut character the next window does not complete is dropped",
         {{"x", smile.substr(0, 3)}, {"y"}},
         {"x", "y"}},
        {"an empty window keeps the carried bytes", {{ya.substr(0, 1)}, {}, {ya.substr(1)}}, {"", "", ya}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textsOf(c.windows), c.texts) << c.what;
}

TEST(WindowText, TokensThatSplitACharacterWithinAWindowJoin) {
    // textsOf joins a window's tokens before calling next, so these splits have vanished by the
    // time WindowText sees the bytes; D0 and B8 arrive together as one letter.
    const std::vector<Case> cases{
        {"Cyrillic split between two tokens", {{"Пр", "\xD0", "\xB8", "вет"}}, {"Привет"}},
        {"CJK split over three tokens", {{zhong.substr(0, 1), zhong.substr(1, 1), zhong.substr(2), "文"}}, {"中文"}},
        {"emoji split over four tokens",
         {{"(", smile.substr(0, 1), smile.substr(1, 1), smile.substr(2, 1), smile.substr(3), ")"}},
         {"(" + smile + ")"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textsOf(c.windows), c.texts) << c.what;
}

TEST(WindowText, InvalidByteRunsAreDroppedNeverReplaced) {
    // Only the bad bytes may go, never their neighbours: after a lone D0 the "a" has to survive.
    // E0 80 80 is overlong because E0 must be followed by A0 to BF, ED A0 80 would encode the
    // surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
    const std::vector<Case> cases{
        {"a lone continuation byte", {{"a", "\x80", "z"}}, {"az"}},
        {"bytes that start nothing", {{"a", "\xFF\xFE", "b", "\xC0\xC1", "c"}}, {"abc"}},
        {"overlong forms", {{"a", "\xC0\xAF", "b", "\xE0\x80\xAF", "c", "\xF0\x80\x80\xAF"}}, {"abc"}},
        {"a surrogate", {{"a", "\xED\xA0\x80", "b"}}, {"ab"}},
        {"beyond U+10FFFF", {{"a", "\xF4\x90\x80\x80", "b", "\xF5\x80\x80\x80"}}, {"ab"}},
        {"a lead the next token does not continue", {{"д", "\xD0", "a", ya}}, {"дa" + ya}},
        {"a three-byte lead cut by a new character", {{zhong.substr(0, 2), ya}}, {ya}},
        {"a cut lead whose next window brings an overlong form", {{"x", "\xE0"}, {"\x80\x80", "y"}}, {"x", "y"}},
    };
    for (const auto& c : cases) {
        const auto texts = textsOf(c.windows);
        EXPECT_EQ(texts, c.texts) << c.what;
        for (const auto& text : texts) {
            // EXPECT_EQ does not stop the test, so these checks still run on the actual output
            // when it differs from the table.
            EXPECT_TRUE(platform::unicode::isValidUtf8(text)) << c.what;
            EXPECT_EQ(text.find(replacement), std::string::npos) << c.what;
        }
    }
}

TEST(WindowText, ALongDictationCutAtEveryByteKeepsEveryCharacter) {
    // Russian, Chinese and emoji text of some 1,600 characters, split into one-byte tokens and
    // windows of 7 tokens, with a stray continuation byte now and then: exactly the characters
    // come out.
    std::string spoken;
    // Starts with one empty window so that back() is valid for the first byte.
    std::vector<Tokens> windows(1);
    int characters = 0;
    for (int round = 0; round < 120; ++round) {
        for (const auto& piece : std::vector<std::string>{"Съешь ", zhong, smile, "ещё. "}) {
            spoken += piece;
            characters += static_cast<int>(platform::unicode::codePointCount(piece));
            for (char byte : piece) {
                if (windows.back().size() == 7) windows.emplace_back();
                windows.back().emplace_back(1, byte);
            }
            // Added only after a whole piece, so this byte can never complete a character. It is
            // left out of `spoken` and therefore must not show up in the result.
            if (characters % 100 < 4) windows.back().emplace_back("\xBF");
        }
    }
    std::string heard;
    for (const auto& text : textsOf(windows))
        heard += text;
    // Compares the joined text, so it does not matter which window a cut character comes out in.
    EXPECT_EQ(heard, spoken);
}
