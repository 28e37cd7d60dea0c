/*
 * Holds a download manifest to its rules in three ways: validate() on its fields, the round trip
 * through JSON, and verify() of a file on disk against its entry. The validation table and the
 * JSON round trip start from one manifest that passes, and refused() turns the exception of
 * validate() into a yes or no while checking its case and text. The last test puts the built-in
 * translation kit through the same validation, with the outcome depending on whether its version,
 * address and digests are filled in.
 */
#include "ParlixShell/Translation/DownloadModel.hpp"

#include "ParlixShell/Translation/ModelDownloadFailure.hpp"
#include "ParlixShell/Translation/TranslationModel.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace parlix;

namespace {

// SHA-256 of the three bytes "abc" as 64 lower-case hex digits; the verify test below writes that
// very text to get a match.
const std::string digestOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Passes validate() as it stands, so whatever a table row changes is the one cause of a refusal.
// The two entries share size and digest and differ by name alone.
DownloadModel goodManifest() {
    return DownloadModel{"kit-1",
                         "test",
                         "https://models.example/kit/",
                         {{"model.bin", 3, digestOfAbc}, {"config.json", 3, digestOfAbc}},
                         std::nullopt};
}

// Each broken rule gives the same case and the same text, so a refusal does not tell which rule
// fired. A new row in the table must therefore break exactly one rule, or it proves nothing about
// the rule it names.
bool refused(const DownloadModel& model, bool allowLoopback) {
    auto failure = testsupport::thrown<ModelDownloadFailure>([&] { model.validate(allowLoopback); });
    if (!failure) return false;
    EXPECT_EQ(failure->failureCase(), ModelDownloadFailure::Case::invalidManifest);
    EXPECT_STREQ(failure->what(), "Invalid model package or insecure address.");
    return true;
}

} // namespace

TEST(DownloadModelValidate, RulesOfASafeManifest) {
    const struct {
        const char* name;
        std::function<void(DownloadModel&)> change;
        bool allowLoopback;
        bool refusedWant;
    } cases[] = {
        {"a good manifest", [](DownloadModel&) {}, false, false},
        {"plain http", [](DownloadModel& m) { m.baseURL = "http://models.example/kit/"; }, false, true},
        {"plain http on loopback, not allowed", [](DownloadModel& m) { m.baseURL = "http://127.0.0.1:8080/kit/"; },
         false, true},
        {"plain http on loopback, allowed", [](DownloadModel& m) { m.baseURL = "http://127.0.0.1:8080/kit/"; }, true,
         false},
        {"plain http on localhost, allowed", [](DownloadModel& m) { m.baseURL = "http://localhost/kit/"; }, true,
         false},
        {"plain http on ::1, allowed", [](DownloadModel& m) { m.baseURL = "http://[::1]:9/kit/"; }, true, false},
        {"plain http elsewhere, loopback allowed", [](DownloadModel& m) { m.baseURL = "http://models.example/"; }, true,
         true},
        {"upper-case scheme", [](DownloadModel& m) { m.baseURL = "HTTPS://models.example/kit/"; }, false, true},
        {"no scheme", [](DownloadModel& m) { m.baseURL = "models.example/kit/"; }, false, true},
        {"not unset", [](DownloadModel& m) { m.baseURL = ""; }, false, true},
        {"a query", [](DownloadModel& m) { m.baseURL = "https://models.example/kit/?x=1"; }, false, true},
        {"a user", [](DownloadModel& m) { m.baseURL = "https://me@models.example/kit/"; }, false, true},
        {"a password", [](DownloadModel& m) { m.baseURL = "https://me:pw@models.example/kit/"; }, false, true},
        {"a fragment", [](DownloadModel& m) { m.baseURL = "https://models.example/kit/#top"; }, false, true},
        {"no files", [](DownloadModel& m) { m.files.clear(); }, false, true},
        {"a duplicate name",
         [](DownloadModel& m) {
             // The size changes along with the name, so the two entries are not equal as a whole:
             // the name by itself must make them duplicates. Nine is a valid size and causes no
             // refusal.
             m.files[1].name = "model.bin";
             m.files[1].bytes = 9;
         },
         false, true},
        {"an empty version", [](DownloadModel& m) { m.version = ""; }, false, true},
        {"a version with a slash", [](DownloadModel& m) { m.version = "a/b"; }, false, true},
        {"a version climbing up", [](DownloadModel& m) { m.version = "a..b"; }, false, true},
        {"a name climbing up", [](DownloadModel& m) { m.files[0].name = "../x"; }, false, true},
        {"a name with a backslash", [](DownloadModel& m) { m.files[0].name = "a\\b"; }, false, true},
        {"an empty name", [](DownloadModel& m) { m.files[0].name = ""; }, false, true},
        {"the name ..", [](DownloadModel& m) { m.files[0].name = ".."; }, false, true},
        {"zero bytes", [](DownloadModel& m) { m.files[0].bytes = 0; }, false, true},
        {"an upper-case digest",
         [](DownloadModel& m) {
             // The right digest with only the case of its letters changed: 64 valid hex digits are
             // still refused unless they are lower-case.
             m.files[0].sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
         },
         false, true},
        {"63 digits", [](DownloadModel& m) { m.files[0].sha256.pop_back(); }, false, true},
        {"65 digits", [](DownloadModel& m) { m.files[0].sha256 += "0"; }, false, true},
        {"no digest", [](DownloadModel& m) { m.files[1].sha256 = ""; }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that one row's damage does not reach the next.
        auto model = goodManifest();
        c.change(model);
        EXPECT_EQ(refused(model, c.allowLoopback), c.refusedWant);
    }
}

TEST(DownloadModelJson, RoundTripAndRequiredKeys) {
    auto model = goodManifest();
    EXPECT_EQ(DownloadModel::fromJson(model.toJson()), model);
    // The round trip alone would also pass if an absent list were written as null, so the text
    // itself is searched.
    EXPECT_EQ(model.toJson().find("redirectHosts"), std::string::npos) << "an absent list is left out";
    model.redirectHosts = std::vector<std::string>{".cdn.example", "mirror.example"};
    EXPECT_EQ(DownloadModel::fromJson(model.toJson()), model);

    // In order: an entry without its digest, no base address, a fractional size, a size given as a
    // string, files as an object, an array at the top, and text that is cut off. Each must surface
    // as a LocalizedError.
    const char* broken[] = {
        R"({"version":"v","source":"s","baseURL":"https://a/","files":[{"name":"a","bytes":1}]})",
        R"({"version":"v","source":"s","files":[]})",
        R"({"version":"v","source":"s","baseURL":"https://a/","files":[{"name":"a","bytes":1.5,"sha256":""}]})",
        R"({"version":"v","source":"s","baseURL":"https://a/","files":[{"name":"a","bytes":"1","sha256":""}]})",
        R"({"version":"v","source":"s","baseURL":"https://a/","files":{}})",
        R"([1, 2])",
        R"({"version":)",
    };
    for (const char* json : broken) {
        SCOPED_TRACE(json);
        EXPECT_THROW(DownloadModel::fromJson(json), platform::LocalizedError);
    }
}

TEST(DownloadModelVerify, TellsAWrongFileFromAnUnreadableOne) {
    testsupport::TempDir dir;
    const DownloadModel::File entry{"model.bin", 3, digestOfAbc};
    platform::files::writeAtomically(dir / "good", std::string_view("abc"));
    platform::files::writeAtomically(dir / "longer", std::string_view("abcd"));
    // Three bytes like the right file, so the size matches and only the digest can tell them
    // apart; "abcd" above already differs in size.
    platform::files::writeAtomically(dir / "other", std::string_view("abd"));
    // The link leads to the matching file, so following it would verify; it is refused for being a
    // link.
    std::filesystem::create_symlink(dir / "good", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
    // verify() that simply opened the path would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_TRUE(DownloadModel::verify(dir / "good", entry));
    for (const char* name : {"missing", "longer", "other", "link", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(DownloadModel::verify(dir / name, entry));
    }
}

TEST(DownloadModelVerify, HashesLargeFilesInChunks) {
    testsupport::TempDir dir;
    // 3,145,745 bytes: three whole mebibytes and 17 bytes more, so a reader that loses a short
    // last piece gets another digest. The expected digest comes from hashing the text in one call.
    std::string content(3 * 1048576 + 17, 'x');
    platform::files::writeAtomically(dir / "big", content);
    const DownloadModel::File entry{"big", static_cast<std::int64_t>(content.size()),
                                    platform::crypto::hexString(platform::crypto::Sha256::hash(content))};
    EXPECT_TRUE(DownloadModel::verify(dir / "big", entry));
}

TEST(TranslationModel, TheBuiltInManifestNamesTheKitAndIsRefusedUntilPinned) {
    const auto& kit = TranslationModel::package();
    const std::vector<std::pair<std::string, std::int64_t>> want{{"model.bin", 490667752},
                                                                 {"shared_vocabulary.json", 2796509},
                                                                 {"config.json", 223},
                                                                 {"sentencepiece.bpe.model", 2423393}};
    ASSERT_EQ(kit.files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(kit.files[i].name, want[i].first);
        EXPECT_EQ(kit.files[i].bytes, want[i].second);
    }
    // Rounds to the nearest million: the sizes add up to 495,887,877, and with 500,000 added the
    // integer division gives 496.
    EXPECT_EQ((kit.totalBytes() + 500000) / 1000000, 496) << "about 496 MB";
    // The revision, addresses and digests cannot be learnt offline: they stay empty, and an
    // unpinned kit must never be fetched. Once pinned, the manifest must pass the rules.
    bool pinned = !kit.version.empty() && !kit.baseURL.empty();
    // One empty digest is enough to count the kit as unpinned, so a half-filled manifest goes to
    // the branch below and must be refused.
    for (const auto& file : kit.files)
        pinned = pinned && !file.sha256.empty();
    if (pinned) {
        // Validated with loopback not allowed, so a pinned address has to be https.
        EXPECT_NO_THROW(kit.validate(false));
        EXPECT_TRUE(kit.version.starts_with("m2m100-418m-ct2-"));
    } else {
        EXPECT_TRUE(refused(kit, false));
    }
}
