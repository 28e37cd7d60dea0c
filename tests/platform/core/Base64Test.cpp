/*
 * Checks the decoder against a table of texts and the bytes they must give, malformed input
 * included.
 */
#include "platform/core/Base64.hpp"
#include "tests/platform/core/ByteText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using coretest::text;

TEST(Base64Test, DecodesGroupsAndSkipsWhatIsNotInTheAlphabet) {
    struct Case {
        std::string encoded;
        std::string decoded;
    };
    // Missing padding is accepted, so TWE gives two bytes like TWE=. A lone T holds 6 bits, too
    // few for a byte, and gives nothing.
    const std::vector<Case> cases{
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},
        {"T", ""},
        {"TW\nFu\r\n TWE=\t", "ManMa"},
        {"*T$W%F-u", "Man"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(Base64::decode(c.encoded)), c.decoded) << c.encoded;
    // Four float32 values of 1.0 (little-endian 00 00 80 3f).
    EXPECT_EQ(Base64::decode("AACAPwAAgD8AAIA/AACAPw=="),
              (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f}));
}

} // namespace
} // namespace platform
