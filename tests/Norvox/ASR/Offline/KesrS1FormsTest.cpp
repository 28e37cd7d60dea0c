/*
 * Follows the option classifier through its stages: text encoded into fixed integer arrays, model
 * outputs checked and turned into a choice, and a manager that loads a bundle or package and joins
 * the two. Another part covers how a package with symbolic links is prepared, which is done in a
 * temporary copy that must be gone afterwards whether loading succeeds or fails. Those tests
 * therefore end by looking for leftovers in the temporary folder. File system faults are injected
 * to reach failures that real folders seldom show.
 */
#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsInput.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsManager.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsOutput.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsPackage.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/ClassifierFakes.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <sys/stat.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using offlinetest::failureOf;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArray;
using testsupport::classifier::ClassifierSpec;

using Views = std::vector<std::string_view>;

// The parse result is dereferenced unchecked and the path is not escaped, so it must already be
// fit for a URL.
platform::net::Url fileUrl(const fs::path& path) { return *platform::net::Url::parse("file://" + path.string()); }

TEST(KesrS1FormsInputTest, EncodesBytesIntoTheGrid) {
    const KesrS1FormsInput input("x", Views{"a", "b"});
    // A byte is stored as its value plus one, so 'x', 120, becomes 121 and 0 remains free for
    // padding.
    EXPECT_EQ(input.contextIds[0], 121);
    EXPECT_TRUE(std::all_of(input.contextIds.begin() + 1, input.contextIds.end(), [](int v) { return v == 0; }));
    EXPECT_EQ(input.optionIds[0], 98);
    // Each option owns a row of 96 cells, so the second option begins at index 96 however short
    // the first is.
    EXPECT_EQ(input.optionIds[96], 99);
    // The grid is 32 * 96 = 3072 cells, of which two one-byte options fill two.
    EXPECT_EQ(std::count(input.optionIds.begin(), input.optionIds.end(), 0), 3072 - 2);
    EXPECT_EQ(input.optionMask[0] + input.optionMask[1], 2);
    EXPECT_EQ(std::count(input.optionMask.begin(), input.optionMask.end(), 0), 30);

    // The length is given because the literal starts with a zero byte, where a plain C string
    // would end. That byte must become 1 and stay distinct from padding, and C3 must become 195 +
    // 1 = 196, which holds only if bytes are read as unsigned.
    const std::string nul("\0\xC3\xA9", 3);
    EXPECT_EQ(KesrS1FormsInput(nul, Views{"a", "b"}).contextIds[0], 1);
    EXPECT_EQ(KesrS1FormsInput(nul, Views{"a", "b"}).contextIds[1], 196);

    struct Limit {
        std::size_t context, option;
        bool contextCut;
        std::vector<int> cutOptions;
    };
    // 224 context bytes and 96 option bytes still fit whole; one byte more of either is cut and
    // reported.
    for (const auto& c : {Limit{224, 96, false, {}}, Limit{225, 97, true, {1}}}) {
        const std::string context(c.context, 'c'), option(c.option, 'o');
        const KesrS1FormsInput input(context, Views{"a", option});
        EXPECT_EQ(input.contextWasTruncated, c.contextCut);
        EXPECT_EQ(input.truncatedOptionIndices, c.cutOptions);
        EXPECT_EQ(input.contextIds[223], 'c' + 1);
        // Index 96 + 95 is the last cell of the second row and is filled in both cases. The first
        // cell of the third row stays 0, so a cut option does not run over into its neighbour.
        EXPECT_EQ(input.optionIds[96 + 95], 'o' + 1);
        EXPECT_EQ(input.optionIds[std::size_t{2} * 96], 0);
    }
}

TEST(KesrS1FormsInputTest, RefusesBadArgumentsInOrder) {
    const std::vector<std::string_view> many(33, "o");
    struct Case {
        std::string_view context;
        Views options;
        std::string message;
    };
    // The messages are split after the dash because a hex escape takes in every hex digit that
    // follows, and would swallow the 32. The last case breaks two rules, an empty context and a
    // single option, and shows that the context is checked first.
    const std::vector<Case> cases{
        {"x",
         {"a"},
         "KESR-S1-FORMS requires 2\xE2\x80\x93"
         "32 options; received 1."},
        {"x", many,
         "KESR-S1-FORMS requires 2\xE2\x80\x93"
         "32 options; received 33."},
        {"x", {"a", "b", ""}, "KESR-S1-FORMS option 2 is empty."},
        {"", {"a"}, "KESR-S1-FORMS requires a nonempty context."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf<KesrS1FormsError>([&] { KesrS1FormsInput(c.context, c.options); }), c.message);
    // Errors compare by kind and value, not by identity.
    EXPECT_EQ(KesrS1FormsError::emptyOption(2), KesrS1FormsError::emptyOption(2));
}

TEST(KesrS1FormsOutputTest, ChecksAndSelects) {
    std::vector<float> logits(32, 0.0f), raw(32, 0.0f);
    // Options 0 and 1 tie on their logits, and the lower index must win.
    logits[0] = logits[1] = 2.0f;
    raw[0] = 1.0f;
    const KesrS1FormsOutput tie(logits, raw, 3);
    EXPECT_EQ(tie.selectedIndex, 0);
    EXPECT_EQ(tie.probabilities.size(), 3u);
    // The probabilities are normalised over the three real options, so they sum to one without the
    // padded slots.
    EXPECT_NEAR(tie.probabilities[0] + tie.probabilities[1] + tie.probabilities[2], 1.0f, 1e-6f);

    const auto failure = [&](std::vector<float> l, std::vector<float> r) {
        return failureOf<KesrS1FormsError>([&] { KesrS1FormsOutput(l, r, 3); });
    };
    auto padded = raw;
    // Slot 5 lies beyond the three options. As little as a millionth there is refused, since a
    // working mask leaves exactly zero.
    padded[5] = 0.000001f;
    EXPECT_EQ(failure(logits, padded), "Invalid KESR-S1-FORMS output: Padded options received probability mass");
    auto negativeZero = raw;
    // Negative zero compares equal to zero and has to pass, which a check of the sign bit would
    // not allow.
    negativeZero[5] = -0.0f;
    EXPECT_EQ(failure(logits, negativeZero), "no error");
    auto nan = logits;
    // Slot 20 is padding too, yet a NaN there still refuses the output: the finite check covers
    // all 32 slots.
    nan[20] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(failure(nan, raw), "Invalid KESR-S1-FORMS output: Model outputs contain a nonfinite value");
    auto above = raw;
    above[1] = 1.5f;
    EXPECT_EQ(failure(logits, above), "Invalid KESR-S1-FORMS output: Probabilities must be between zero and one");
    EXPECT_EQ(failure({1, 2}, raw), "Invalid KESR-S1-FORMS output: Unexpected output size");

    // The first shape has the right number of elements but the wrong rank, the second the right
    // rank but one slot too many. Both are refused, so neither a reshape nor a cut is attempted.
    for (const auto& shape : {MLMultiArray::Shape{32}, MLMultiArray::Shape{1, 33}}) {
        auto array = std::make_shared<MLMultiArray>(shape, platform::coreml::MLMultiArrayDataType::float32);
        const platform::coreml::MLDictionaryFeatureProvider outputs(
            {{"logits", platform::coreml::MLFeatureValue(array)}});
        EXPECT_EQ(failureOf<KesrS1FormsError>([&] { KesrS1FormsOutput::readOutput("logits", outputs); }),
                  "Invalid KESR-S1-FORMS output: logits must be float32 [1, 32]");
    }
    // The shape is right here and only the type differs; half precision is refused and not
    // converted.
    auto half =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 32}, platform::coreml::MLMultiArrayDataType::float16);
    const platform::coreml::MLDictionaryFeatureProvider halfOutputs(
        {{"logits", platform::coreml::MLFeatureValue(half)}});
    EXPECT_EQ(failureOf<KesrS1FormsError>([&] { KesrS1FormsOutput::readOutput("logits", halfOutputs); }),
              "Invalid KESR-S1-FORMS output: logits must be float32 [1, 32]");
}

class KesrS1FormsManagerTest : public offlinetest::OfflineHubTest {
protected:
    // Writes the bundle to the same folder "m" on each call, so a test that loads several specs
    // has to remove the folder in between.
    std::unique_ptr<KesrS1FormsManager> manager(const ClassifierSpec& spec = {}) {
        return KesrS1FormsManager::load(fileUrl(testsupport::classifier::writeClassifier(local.path() / "m", spec)),
                                        MLComputeUnits::cpuOnly);
    }
    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    // Folders in the temporary folder that are not compiled bundles.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        // The temporary folder may not exist yet, and a directory_iterator on a missing path
        // throws.
        if (!fs::exists(home.tmp())) return found;
        for (const auto& entry : fs::directory_iterator(home.tmp())) {
            if (entry.path().extension() != ".mlmodelc") found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(KesrS1FormsManagerTest, ScoresTheOptionSharingMostBytes) {
    const auto classifier = manager();
    const auto result = classifier->score("the cat sat", {"dog", "cat", "xyz"});
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "cat");
    // The fake's logit is the number of bytes an option shares with the context: all three of
    // "cat", none of the others. The result holds three entries, not the 32 slots of the model.
    EXPECT_EQ(result.logits, (std::vector<float>{0, 3, 0}));
    EXPECT_EQ(result.rawProbabilities.size(), 3u);

    platform::CancellationToken cancelled;
    // The token is cancelled before scoring starts, so the call must throw and not return a
    // result.
    cancelled.cancel();
    EXPECT_THROW(classifier->score("x", {"a", "b"}, cancelled), platform::CancellationError);
}

TEST_F(KesrS1FormsManagerTest, AcceptsOnlyTheTensorContract) {
    struct Case {
        const char* name;
        ClassifierSpec spec;
        std::string message;
    };
    // The inputs must match by name exactly, because a model with an unknown input could not be
    // fed. An additional output does no harm and is accepted.
    const std::vector<Case> cases{
        {"fourth input", {.extraInput = true}, "Invalid KESR-S1-FORMS model: Unexpected input names"},
        {"third output", {.extraOutput = true}, "no error"},
        {"half logits", {.logitsType = "float16"}, "Invalid KESR-S1-FORMS model: Unexpected shape or type for logits"},
        {"flat logits", {.logitsShape = {32}}, "Invalid KESR-S1-FORMS model: Unexpected shape or type for logits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, files of the previous case could remain in the bundle and decide the
        // outcome.
        fs::remove_all(local.path() / "m");
        EXPECT_EQ(failureOf<KesrS1FormsError>([&] { manager(c.spec); }), c.message);
    }
    // The extension is compared with its case, so .MLPACKAGE is refused as well. Neither file
    // exists, and the message shows that the address is judged before the disk is read.
    for (const char* address : {"file:///models/a.MLPACKAGE", "file:///models/a.mlmodel"}) {
        EXPECT_EQ(failureOf<KesrS1FormsError>(
                      [&] { KesrS1FormsManager::load(*platform::net::Url::parse(address), MLComputeUnits::cpuOnly); }),
                  "Invalid KESR-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL");
    }
    // The extension is right here, so the refusal rests on the scheme alone.
    EXPECT_EQ(failureOf<KesrS1FormsError>([&] {
                  KesrS1FormsManager::load(*platform::net::Url::parse("https://example.invalid/a.mlmodelc"),
                                           MLComputeUnits::cpuOnly);
              }),
              "Invalid KESR-S1-FORMS model: A local file URL is required");
}

TEST_F(KesrS1FormsManagerTest, CompilesPackagesWithoutLinks) {
    const auto plain = testsupport::classifier::classifierModel().writePackage(local.path() / "plain", "model");
    // Without links inside there is nothing to replace, so the package is used where it lies and
    // no temporary folder is made.
    const auto inPlace = KesrS1FormsPackage::prepare(plain, files);
    EXPECT_EQ(inPlace.url, fs::canonical(plain));
    EXPECT_FALSE(inPlace.temporaryDirectory);
    // A link that is the package itself does not call for a copy; it is resolved to the real
    // folder.
    fs::create_directory_symlink(plain, local.path() / "linked.mlpackage");
    EXPECT_EQ(KesrS1FormsPackage::prepare(local.path() / "linked.mlpackage", files).url, fs::canonical(plain));
    EXPECT_NE(KesrS1FormsManager::load(fileUrl(plain), MLComputeUnits::cpuOnly), nullptr);
    EXPECT_TRUE(leftovers().empty());

    // A link to a file inside: copied with the file's contents, named after the caller's name.
    const auto withLink = testsupport::classifier::classifierModel().writePackage(local.path() / "withlink", "model");
    platform::files::writeAtomically(local.path() / "notes.txt", std::string_view("shared notes"));
    // The target lies outside the package, so a copy that kept the link would still depend on a
    // foreign file.
    fs::create_symlink(local.path() / "notes.txt", withLink / "Data/notes.txt");
    fs::create_directory_symlink(withLink, local.path() / "other-name.mlpackage");
    const auto copied = KesrS1FormsPackage::prepare(local.path() / "other-name.mlpackage", files);
    // The path is dereferenced below, so the test must stop here if no copy was made.
    ASSERT_TRUE(copied.temporaryDirectory);
    EXPECT_EQ(copied.url.filename(), "other-name.mlpackage");
    EXPECT_FALSE(fs::is_symlink(copied.url / "Data/notes.txt"));
    EXPECT_EQ(platform::files::readText(copied.url / "Data/notes.txt"), "shared notes");
    // Whoever calls prepare owns the copy and has to clean it up; load does this itself, as the
    // empty leftovers after the next load show.
    copied.cleanup();
    EXPECT_FALSE(fs::exists(*copied.temporaryDirectory));
    EXPECT_NE(KesrS1FormsManager::load(fileUrl(withLink), MLComputeUnits::cpuOnly), nullptr);
    EXPECT_TRUE(leftovers().empty());

    // The copy goes when compiling fails too.
    platform::files::writeAtomically(withLink / "Manifest.json", std::string_view("{"));
    // Which error a broken manifest raises does not matter here, only that the copy is removed on
    // that way out as well.
    EXPECT_ANY_THROW(KesrS1FormsManager::load(fileUrl(withLink), MLComputeUnits::cpuOnly));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(KesrS1FormsManagerTest, AFolderThatCannotBeListedIsPassedOverInTheLinkSearch) {
    using platform::files::FaultInjectingFileSystem;
    const auto package = testsupport::classifier::classifierModel().writePackage(local.path() / "listed", "model");
    // The link is put one folder further down, so it can be found only by listing Data/inner.
    fs::create_directories(package / "Data/inner");
    platform::files::writeAtomically(local.path() / "notes.txt", std::string_view("shared notes"));
    fs::create_symlink(local.path() / "notes.txt", package / "Data/inner/notes.txt");

    FaultInjectingFileSystem unlistable;
    // Only the listing of that one folder fails. The search then sees no link at all, so the
    // package counts as free of links and is used in place.
    unlistable.inject({.operation = FaultInjectingFileSystem::Operation::list,
                       .error = EIO,
                       .matches = FaultInjectingFileSystem::is(fs::canonical(package) / "Data/inner")});
    const auto inPlace = KesrS1FormsPackage::prepare(package, unlistable);
    EXPECT_EQ(inPlace.url, fs::canonical(package));
    EXPECT_FALSE(inPlace.temporaryDirectory);

    // An entry whose kind cannot be read stops the preparation.
    FaultInjectingFileSystem unreadable;
    // Here the folder's kind cannot be read, so the search cannot tell whether it is a link. That
    // error is passed on, unlike a failed listing.
    unreadable.inject({.operation = FaultInjectingFileSystem::Operation::status,
                       .error = EIO,
                       .matches = FaultInjectingFileSystem::is(fs::canonical(package) / "Data/inner")});
    EXPECT_THROW(KesrS1FormsPackage::prepare(package, unreadable), platform::PlatformError);
    EXPECT_TRUE(leftovers().empty());

    // Listed, the link is found and replaced in a copy.
    const auto copied = KesrS1FormsPackage::prepare(package, files);
    ASSERT_TRUE(copied.temporaryDirectory);
    EXPECT_FALSE(fs::is_symlink(copied.url / "Data/inner/notes.txt"));
    copied.cleanup();
}

TEST_F(KesrS1FormsManagerTest, RefusesALinkToThePackagesOwnRoot) {
    const auto looped = testsupport::classifier::classifierModel().writePackage(local.path(), "looped");
    // Following this link leads back to the package root, which contains it again, so a copy would
    // never end.
    fs::create_directory_symlink(looped, looped / "Data/again");
    EXPECT_EQ(failureOf<KesrS1FormsError>([&] { KesrS1FormsPackage::prepare(looped, files); }),
              "Invalid KESR-S1-FORMS model: Package contains a symbolic-link cycle");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(KesrS1FormsManagerTest, CopiesEveryLinkedFolderWhereverItIsLinkedAgain) {
    // Two links to one folder outside: a folder met twice, never below itself.
    const auto package = testsupport::classifier::classifierModel().writePackage(local.path() / "diamond", "model");
    fs::create_directories(local.path() / "shared/deeper");
    platform::files::writeAtomically(local.path() / "shared/deeper/notes.txt", std::string_view("shared notes"));
    // Both links lead to the same folder side by side. A check that refused each folder met before
    // would wrongly call this a cycle; only a folder met again inside itself is one.
    fs::create_directory_symlink(local.path() / "shared", package / "Data/first");
    fs::create_directory_symlink(local.path() / "shared", package / "Data/second");

    const auto copied = KesrS1FormsPackage::prepare(package, files);
    ASSERT_TRUE(copied.temporaryDirectory);
    for (const char* path : {"Data/first/deeper/notes.txt", "Data/second/deeper/notes.txt"})
        EXPECT_EQ(platform::files::readText(copied.url / path), "shared notes") << path;
    copied.cleanup();

    // The link "up" leads from shared/deeper back to shared, so shared now lies below itself. The
    // cycle is wholly outside the package, and is found only because linked folders are searched
    // too.
    EXPECT_EQ(failureOf<KesrS1FormsError>([&] {
                  fs::create_directory_symlink("..", local.path() / "shared/deeper/up");
                  KesrS1FormsPackage::prepare(package, files);
              }),
              "Invalid KESR-S1-FORMS model: Package contains a symbolic-link cycle");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(KesrS1FormsManagerTest, ACopyThatCannotBeMadeLeavesNothingBehind) {
    using platform::files::FaultInjectingFileSystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& package)> spoil;
        int error;
    };
    const std::vector<Case> cases{
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p / "missing", p / "Data/gone"); }, ENOENT},
        {"link to a pipe",
         [&](const fs::path& p) {
             // A pipe is neither a file nor a folder and cannot be copied as either, hence EINVAL.
             ASSERT_EQ(::mkfifo((local.path() / "pipe").c_str(), 0600), 0);
             fs::create_symlink(local.path() / "pipe", p / "Data/pipe");
         },
         EINVAL},
        {"refused folder", [](const fs::path& p) { fs::create_symlink(p / "Manifest.json", p / "Data/manifest"); },
         EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto package = testsupport::classifier::classifierModel().writePackage(local.path() / c.name, "model");
        c.spoil(package);
        // A new file system for each case keeps the count of removals separate, so the check below
        // cannot be met by an earlier case.
        FaultInjectingFileSystem faulty;
        // The link of this case is valid and serves only to force a copy; the copy then fails when
        // its Data folder is to be created.
        if (c.error == EACCES)
            faulty.inject({.operation = FaultInjectingFileSystem::Operation::createDirectory,
                           .error = EACCES,
                           .matches = FaultInjectingFileSystem::endingWith("/Data")});
        const auto error =
            testsupport::thrown<platform::PlatformError>([&] { KesrS1FormsPackage::prepare(package, faulty); });
        // The error is dereferenced in the next line, so the test stops here if nothing was
        // thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.error);
        EXPECT_GT(faulty.count(FaultInjectingFileSystem::Operation::remove), 0u); // cleaned up in the same file system
        EXPECT_TRUE(leftovers().empty());
        // Only one case makes the pipe; for the others the path is absent and remove just returns
        // false.
        fs::remove(local.path() / "pipe");
    }
}

TEST_F(KesrS1FormsManagerTest, RefusesAHubModelBreakingTheContractAndKeepsIt) {
    testsupport::classifier::writeClassifier(repo.path(), {.logitsType = "float16"});
    serve(Repo::kesrS1Forms);
    EXPECT_EQ(failureOf<KesrS1FormsError>([&] { KesrS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly); }),
              "Invalid KESR-S1-FORMS model: Unexpected shape or type for logits");
    // Refusing the model does not delete the download: the contract is checked after the files
    // have reached the cache, and they stay there.
    EXPECT_TRUE(fs::exists(cacheFolder() / "kesr_s1_forms_fp16_options32.mlmodelc/coremldata.bin"));

    testsupport::classifier::writeClassifier(repo.path() / "fixed");
    // The old folder goes first because a folder cannot be renamed onto one that is not empty.
    fs::remove_all(repo.path() / "kesr_s1_forms_fp16_options32.mlmodelc");
    fs::rename(repo.path() / "fixed/kesr_s1_forms_fp16_options32.mlmodelc",
               repo.path() / "kesr_s1_forms_fp16_options32.mlmodelc");
    // The refused copy is still in the cache, so it is removed to have the next load fetch the new
    // bundle.
    fs::remove_all(cacheFolder());
    // "a" shares a byte with "ab" and "zz" shares none, so index 0 wins by its score and not by a
    // tie.
    EXPECT_EQ(KesrS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly)->score("ab", {"a", "zz"}).selectedIndex,
              0);
}

} // namespace
} // namespace norvox
