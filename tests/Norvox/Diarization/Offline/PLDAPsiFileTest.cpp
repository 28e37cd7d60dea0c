/*
 * Checks how psi values are decoded from base64 inside a JSON document and which of two places on
 * disk load prefers. Small helpers build the document and turn an OfflineDiarizationError into
 * text that can be compared.
 */
#include "Norvox/Diarization/Offline/PLDAPsiFile.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

// The shape stays at [2] whatever the payload holds, so the one-value case also shows that it does
// not decide how many floats come back.
std::string document(const std::string& base64) {
    return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"(", "shape": [2]}}, "other": 1})";
}

// Catches OfflineDiarizationError only; the JSON parser's exceptions pass through, so those cases
// use EXPECT_THROW.
std::string failure(std::string_view json) {
    try {
        PLDAPsiFile::decode(json);
    } catch (const OfflineDiarizationError& error) {
        return error.what();
    }
    return "no error";
}

TEST(PLDAPsiFileTest, DecodesLittleEndianFloatsAndRefusesOtherDocuments) {
    // 1.0, 2.0 and one byte too many.
    EXPECT_EQ(PLDAPsiFile::decode(document("AACAPwAAAEAA")), (std::vector<double>{1.0, 2.0}));
    // The JSON text holds a newline escape, so the base64 reaches the decoder with a line break it
    // has to skip.
    EXPECT_EQ(PLDAPsiFile::decode(document("AACA\\nPw==")), (std::vector<double>{1.0}));
    const std::string broken = "Processing failed: Failed to decode PLDA psi parameters";
    for (const auto& json : {std::string("[1, 2]"), std::string(R"({"tensors": {}})"),
                             std::string(R"({"tensors": {"psi": {"data_base64": [1]}}})")})
        EXPECT_EQ(failure(json), broken) << json;
    // Text that is not JSON, or a number beyond a double, is the parser's own error.
    EXPECT_THROW(PLDAPsiFile::decode("not json"), platform::Json::parse_error);
    EXPECT_THROW(PLDAPsiFile::decode("88e888000000000"), platform::Json::out_of_range) << "beyond a double";
    // Four characters carry three bytes, one short of a float.
    EXPECT_EQ(failure(document("AAAA")), "Processing failed: PLDA psi tensor is empty");
}

TEST(PLDAPsiFileTest, TheFirstFileFoundWins) {
    testsupport::TempHome home;
    const auto root = home.path() / "Models";
    EXPECT_THROW(PLDAPsiFile::load(root, platform::files::FileSystem::standard()), OfflineDiarizationError);
    std::filesystem::create_directories(root / "speaker-diarization");
    platform::files::writeAtomically(root / "speaker-diarization/plda-parameters.json", document("AAAAQA=="));
    EXPECT_EQ(PLDAPsiFile::load(root, platform::files::FileSystem::standard()), (std::vector<double>{2.0}));
    // The nested file with 2.0 is still there, so reading 1.0 shows that the file directly under
    // root is tried first.
    platform::files::writeAtomically(root / "plda-parameters.json", document("AACAPw=="));
    EXPECT_EQ(PLDAPsiFile::load(root, platform::files::FileSystem::standard()), (std::vector<double>{1.0}));
}

} // namespace
} // namespace norvox
