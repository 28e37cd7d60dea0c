#include "platform/whisper/WindowText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::whisper::WindowText;

namespace {

// Windows' token bytes in, texts out, through one WindowText.
std::vector<std::string> textsOf(const std::vector<std::string>& windows) {
    WindowText joiner;
    std::vector<std::string> texts;
    texts.reserve(windows.size());
    for (const auto& window : windows)
        texts.push_back(joiner.next(window));
    return texts;
}

} // namespace

TEST(WindowText, CharactersCutAtAWindowsEndJoinTheNextWindowOrAreDropped) {
    const std::string ya = "\xD1\x8F";            // я
    const std::string zhong = "\xE4\xB8\xAD";     // 中
    const std::string smile = "\xF0\x9F\x98\x80"; // 😀
    struct Case {
        const char* what;
        std::vector<std::string> windows;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {"whole characters pass", {"я " + zhong + smile}, {"я " + zhong + smile}},
        {"Cyrillic cut after its lead", {"Привет, " + ya.substr(0, 1), ya.substr(1) + " тут"}, {"Привет, ", "я тут"}},
        {"CJK cut after two bytes", {zhong.substr(0, 2), zhong.substr(2) + "文"}, {"", "中文"}},
        {"emoji cut after one byte", {"a" + smile.substr(0, 1), smile.substr(1) + "b"}, {"a", smile + "b"}},
        {"emoji cut across three windows", {smile.substr(0, 1), smile.substr(1, 2), smile.substr(3)}, {"", "", smile}},
        {"an incomplete tail at the end is dropped", {"ok " + zhong.substr(0, 2)}, {"ok "}},
        {"a cut character the next window does not complete is dropped", {"x" + smile.substr(0, 3), "y"}, {"x", "y"}},
        {"a lone continuation byte is replaced", {"a\x80z"}, {"a\xEF\xBF\xBDz"}},
        {"an invalid byte is replaced", {"a\xFF"}, {"a\xEF\xBF\xBD"}},
        {"an empty window keeps the carried bytes", {ya.substr(0, 1), "", ya.substr(1)}, {"", "", ya}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textsOf(c.windows), c.texts) << c.what;
}
