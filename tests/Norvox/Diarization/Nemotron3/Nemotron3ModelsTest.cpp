/*
 * Checks how Nemotron3Models gets its files and runs its graph. The first half loads from a fake
 * hub or a local folder and covers the cache, its release marker, the side files and the error
 * messages. The second half runs fake models: run() hands the whole state to the monolithic graph,
 * runSplit() projects the mel features itself and packs the valid rows for the split graph, and
 * floats() reads outputs back from whatever layout they have. Recorded calls show what the graphs
 * really received.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Models.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/Nemotron3Fakes.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace fakes = testsupport::nemotron3;

// Gives names to the two flags, which would be easy to swap in a bare initializer list. An empty
// kind leaves the choice of kernel to the fakes.
fakes::ModelSpec spec(std::string outputType, bool acceptsBackings, bool paddedRows, std::string kind = {}) {
    return {std::move(outputType), acceptsBackings, paddedRows, std::move(kind)};
}

const Nemotron3Config splitConfig = *Nemotron3Config::preset("fast32-split");

// Turns the outcome into a string so that success and failure can be compared in one line. Only
// Nemotron3Error is caught; an exception of another type escapes and fails the test.
std::string loadError(const Nemotron3Config& config, const fs::path& folder) {
    try {
        Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly);
    } catch (const Nemotron3Error& error) {
        return error.what();
    }
    return "loaded";
}

// Mel features of one chunk whose band b of frame f is b + f / 100.
std::vector<float> chunkFeatures(const Nemotron3Config& config) {
    // The bands of a frame lie next to each other, 128 to a frame, and the chunk is filled to its
    // full size. Callers say separately how many of its frames count as valid.
    std::vector<float> chunk;
    for (std::int64_t f = 0; f < config.chunkMelFrames(); ++f)
        for (int band = 0; band < 128; ++band)
            chunk.push_back(static_cast<float>(band) + static_cast<float>(f) / 100.0f);
    return chunk;
}

// Serves one repository folder that holds both a monolithic and a split model, so a test can tell
// whether a load fetched only its own variant. REGISTRY_URL sends the downloads to the fake hub,
// and fromHub() keeps its cache under the test's local folder, apart from the served files.
class Nemotron3ModelsTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fakes::writeRepository(repo.path(), Nemotron3Config::fast);
        fakes::writeRepository(repo.path(), splitConfig);
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::nemotron3Diarization), repo.path(), revision(Repo::nemotron3Diarization));
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    fs::path cache() const { return local.path() / "nemotron-3-diarization"; }
    Nemotron3Models fromHub(const Nemotron3Config& config, const ProgressHandler& progress = {}) {
        return Nemotron3Models::loadFromHuggingFace(config, local.path(), MLComputeUnits::cpuOnly, progress);
    }
    std::size_t fileRequests(const std::string& fragment) const {
        return hub->requestsContaining("/resolve/").size() == 0 ? 0 : hub->requestsContaining(fragment).size();
    }
};

TEST_F(Nemotron3ModelsTest, AHubLoadFetchesTheModelFolderAndSideFilesAndMarksTheRelease) {
    const auto models = fromHub(Nemotron3Config::fast);
    EXPECT_EQ(models.model()->url(), cache() / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc");
    EXPECT_EQ(models.silenceEmbedding(), std::vector<float>(512, fakes::silenceValue));
    // The projection belongs to the split graph, so a monolithic load leaves it empty even though
    // the hub offers the file.
    EXPECT_FALSE(models.preEncodeProjection());
    EXPECT_EQ(platform::files::readText(cache() / ".norvox-nemotron3-weights"), "ga-2026-09-23\n");
    EXPECT_TRUE(log.contains("Downloading monolithic/v2/Nemotron3Diarizer_fast.mlmodelc from "
                             "Norvale/nemotron-3-diarization-coreml..."));
    EXPECT_TRUE(log.contains("Loaded Nemotron 3 diarization model in "));
    EXPECT_FALSE(fs::exists(cache() / "split"));

    // A complete cache of this release is used as it is.
    const auto before = hub->requests().size();
    fromHub(Nemotron3Config::fast);
    // Not one more request of any kind: the marker and the files on disk are enough to decide that
    // the cache is complete.
    EXPECT_EQ(hub->requests().size(), before);

    // Without a cache folder the models root of the user's data folder holds the repository.
    const auto defaulted =
        Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, std::nullopt, MLComputeUnits::cpuOnly);
    EXPECT_EQ(defaulted.model()->url(),
              home.dataHome() / "Norvox/Models/nemotron-3-diarization/monolithic/v2/Nemotron3Diarizer_fast.mlmodelc");
}

// Each round starts from a complete cache and spoils only the marker, so the marker alone must
// cause the new download. A missing marker counts as an earlier release.
TEST_F(Nemotron3ModelsTest, ACacheOfAnotherReleaseOrWithoutMarkerIsDeletedFirst) {
    struct Case {
        std::optional<std::string> marker;
        std::string logged;
    };
    const Case cases[] = {{"ga-2025-01-01\n", "ga-2025-01-01"}, {std::nullopt, "an earlier release"}};
    for (const auto& c : cases) {
        fromHub(Nemotron3Config::fast);
        const auto leftover = cache() / "monolithic/v2/leftover.bin";
        // A file the hub does not have. A fresh download would never overwrite it, so its absence
        // later shows that the old cache was deleted and not just refreshed.
        platform::files::writeAtomically(leftover, "x");
        if (c.marker)
            platform::files::writeAtomically(cache() / ".norvox-nemotron3-weights", *c.marker);
        else
            fs::remove(cache() / ".norvox-nemotron3-weights");
        // Counted before the reload, because requests from the earlier loads stay in the hub's
        // list; exactly one more means one fresh download.
        const auto manifests = hub->requestsContaining("Nemotron3Diarizer_fast.mlmodelc/coremldata.bin").size();
        fromHub(Nemotron3Config::fast);
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_EQ(hub->requestsContaining("Nemotron3Diarizer_fast.mlmodelc/coremldata.bin").size(), manifests + 1);
        EXPECT_TRUE(log.contains("Cached Nemotron 3 models are from " + c.logged + "; replacing with ga-2026-09-23."));
    }
}

TEST_F(Nemotron3ModelsTest, AFailedMarkerWriteIsIgnoredAndTheNextLoadStartsAfresh) {
    platform::files::FaultInjectingFileSystem disk;
    using Disk = platform::files::FaultInjectingFileSystem;
    // An atomic write ends by renaming a temporary file into place, so failing that rename loses
    // the marker. The match on the file name ending lets the model files through the same disk
    // untouched.
    disk.inject({.operation = Disk::Operation::rename, .error = EIO, .matches = Disk::endingWith("-weights")});
    const ModelHub onDisk(disk);
    const auto models =
        Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, local.path(), MLComputeUnits::cpuOnly, {}, onDisk);
    // The load itself succeeds, since the marker matters only to later loads. The price is paid by
    // the next one, which finds no marker, takes the cache for an outdated one and downloads the
    // model again.
    EXPECT_TRUE(models.model());
    EXPECT_FALSE(fs::exists(cache() / ".norvox-nemotron3-weights"));
    const auto manifests = hub->requestsContaining("Nemotron3Diarizer_fast.mlmodelc/coremldata.bin").size();
    fromHub(Nemotron3Config::fast);
    EXPECT_TRUE(log.contains("Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23."));
    EXPECT_EQ(hub->requestsContaining("Nemotron3Diarizer_fast.mlmodelc/coremldata.bin").size(), manifests + 1);
}

// The marker is still in place, so the cache is kept and only the gap is filled: one file request,
// and no progress call for it.
TEST_F(Nemotron3ModelsTest, ASplitPresetMissingOnlyItsProjectionFetchesOnlyThatFile) {
    fromHub(splitConfig);
    fs::remove(cache() / "pre_encode_proj_t.bin");
    const auto before = hub->requestsContaining("/resolve/").size();
    int progressCalls = 0;
    const auto models = fromHub(splitConfig, [&](const DownloadProgress&) { ++progressCalls; });
    const auto fetched = hub->requestsContaining("/resolve/");
    ASSERT_EQ(fetched.size(), before + 1);
    EXPECT_NE(fetched.back().target.find("/pre_encode_proj_t.bin"), std::string::npos);
    EXPECT_EQ(progressCalls, 0);
    ASSERT_TRUE(models.preEncodeProjection());
    // One row for each of the 1024 inputs, which are 8 mel frames of 128 bands, and one column for
    // each of the 512 embedding values.
    EXPECT_EQ(models.preEncodeProjection()->size(), 1024u * 512u);
}

TEST_F(Nemotron3ModelsTest, SideFilesAreCheckedWithTheirOwnMessages) {
    const auto folder = local.path() / "local";
    fakes::writeModelFolder(folder, Nemotron3Config::fast);
    // 2050 bytes are 512 floats and two spare bytes. The size is divided down to whole floats, so
    // this still loads, while the 2044 bytes below give 511 and are refused.
    fakes::writeSilenceEmbedding(folder, 2050);
    EXPECT_EQ(loadError(Nemotron3Config::fast, folder), "loaded");
    fakes::writeSilenceEmbedding(folder, 2044);
    EXPECT_EQ(loadError(Nemotron3Config::fast, folder),
              "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, expected 512");
    fs::remove(folder / "learnable_sil_emb.bin");
    EXPECT_EQ(loadError(Nemotron3Config::fast, folder),
              "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in " + folder.string());

    const auto split = local.path() / "split";
    fakes::writeModelFolder(split, splitConfig);
    // 1024 × 512 floats take 2097152 bytes; this file is one float short. The message is about the
    // required file, not about its size.
    platform::files::writeAtomically(split / "pre_encode_proj_t.bin", std::string(2097148, '\0'));
    EXPECT_EQ(loadError(splitConfig, split),
              "Failed to load Nemotron 3 diarization model: Split-graph mode requires pre_encode_proj_t.bin "
              "([1024,512] fp32) in " +
                  split.string());

    // The folder now lacks both this preset's model and the silence embedding. The model is the
    // one reported, so it is looked for first.
    EXPECT_EQ(loadError(Nemotron3Config::low, folder),
              "Failed to load Nemotron 3 diarization model: Neither Nemotron3Diarizer_low.mlmodelc nor its "
              ".mlpackage found at " +
                  folder.string());
    // A package in its place is compiled and loaded.
    fakes::nemotron3Model(Nemotron3Config::low).writePackage(folder, "Nemotron3Diarizer_low");
    // Puts back the side file removed above, without which the package would load and the silence
    // check would then fail.
    fakes::writeSilenceEmbedding(folder);
    EXPECT_EQ(loadError(Nemotron3Config::low, folder), "loaded");
}

// Loads models straight from disk, without a hub. The counter gives each model its own folder, so
// two models of the same preset with different specs do not overwrite each other.
class Nemotron3InferenceTest : public ::testing::Test {
protected:
    Nemotron3Models models(const Nemotron3Config& config, const fakes::ModelSpec& spec = {}) {
        const auto folder = dir.path() / (std::to_string(++folders) + config.modelFileName);
        fakes::writeModelFolder(folder, config, spec);
        return Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly);
    }
    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    int folders = 0;
};

// The first rejected call logs the warning and runs again without backings, and the model
// remembers this, so three calls log one warning. The results must be equal to those of a model
// that accepts backings.
TEST_F(Nemotron3InferenceTest, AModelRejectingBackingsWarnsOnceAndWorksOn) {
    const auto config = Nemotron3Config::fast;
    auto backed = models(config);
    auto unbacked = models(config, spec("float32", false, false));
    const Nemotron3StreamingState state(config);
    const auto chunk = chunkFeatures(config);
    const auto expected = backed.run(chunk, 100, state, config);
    for (int call = 0; call < 3; ++call) {
        const auto output = unbacked.run(chunk, 100, state, config);
        EXPECT_EQ(output.predictions, expected.predictions);
        EXPECT_EQ(output.highResPredictions, expected.highResPredictions);
        EXPECT_EQ(output.chunkEmbeddings, expected.chunkEmbeddings);
        // 100 mel frames round up to 13 encoder frames, as 100 / 8 = 12.5. Likewise a single mel
        // frame, tested last, still counts as one.
        EXPECT_EQ(output.chunkLength, 13);
    }
    EXPECT_EQ(log.messagesContaining("Output backings rejected (").size(), 1u);
    EXPECT_TRUE(log.contains("); retrying without them"));
    EXPECT_EQ(backed.run(chunk, 1, state, config).chunkLength, 1);
}

TEST_F(Nemotron3InferenceTest, PaddedFloat16OutputsReadAsTheDenseValues) {
    const auto config = Nemotron3Config::fast;
    auto dense = models(config);
    auto padded = models(config, spec("float16", false, true));
    auto backedHalf = models(config, spec("float16", true, false));
    const Nemotron3StreamingState state(config);
    const auto chunk = chunkFeatures(config);
    // The embeddings are hundredths that half precision cannot hold exactly, so the expected ones
    // take the same round trip through half. The predictions are compared as they are, which works
    // only while the fake's values are exact in half precision.
    auto expected = dense.run(chunk, 104, state, config);
    for (auto& v : expected.chunkEmbeddings)
        v = platform::accelerate::halfToFloat(platform::accelerate::floatToHalf(v));
    for (auto* half : {&padded, &backedHalf}) {
        const auto output = half->run(chunk, 104, state, config);
        EXPECT_EQ(output.predictions, expected.predictions);
        EXPECT_EQ(output.highResPredictions, expected.highResPredictions);
        EXPECT_EQ(output.chunkEmbeddings, expected.chunkEmbeddings);
    }
}

TEST_F(Nemotron3InferenceTest, ReadbackFollowsEveryLayout) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Writes the values by logical index into a zeroed block with the given strides. Reading the
    // block straight through would pick up zeros from the padding instead of the next row. The
    // largest case ends at element 35 of float32, or 144 bytes, so 256 bytes are enough for all
    // cases.
    const auto strided = [&](const MLMultiArray::Shape& shape, const MLMultiArray::Shape& strides,
                             MLMultiArrayDataType type) {
        auto array =
            std::make_shared<MLMultiArray>(static_cast<void*>(new std::byte[std::size_t{256}]()), shape, type, strides,
                                           [](void* bytes) { delete[] static_cast<std::byte*>(bytes); });
        for (std::size_t i = 0; i < values.size(); ++i)
            array->setValue(static_cast<std::int64_t>(i), values[i]);
        return array;
    };
    const auto f16 = MLMultiArrayDataType::float16, f32 = MLMultiArrayDataType::float32;
    struct Case {
        const char* name;
        MLMultiArray::Shape shape, strides;
        MLMultiArrayDataType type;
    };
    // Strides count elements, not bytes. In the first case rows hold 4 values but start 16 apart,
    // so value 5 sits at element 16. The numbers 1 to 12 are exact in each of the types, so all
    // cases can share one expected list.
    const Case cases[] = {
        {"padded rows, float16", {1, 3, 4}, {48, 16, 1}, f16},
        {"padded rows, float32", {1, 1, 3, 4}, {48, 48, 16, 1}, f32},
        {"dense", {2, 3, 2}, {6, 2, 1}, f32},
        {"padded with a leading dimension", {2, 2, 3}, {32, 16, 1}, f16},
        {"innermost stride 2", {3, 4}, {8, 2}, f32},
        {"integers", {12}, {1}, MLMultiArrayDataType::int32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nemotron3Models::floats(*strided(c.shape, c.strides, c.type)), values) << c.name;
}

// The recording kinds pass calls on to the fakes and keep the inputs, so the test can look at the
// tensors themselves and not just at the results.
TEST_F(Nemotron3InferenceTest, RunPassesTheFullStateAndRunSplitPacksOnlyTheValidRows) {
    testsupport::diarization::RecordingKind monolithicCalls("nemotron3.record.monolithic", "nemotron3.fake.monolithic",
                                                            true);
    testsupport::diarization::RecordingKind splitCalls("nemotron3.record.split", "nemotron3.fake.split", true);
    fakes::registerNemotron3FakeKinds();
    const auto config = splitConfig;
    auto split = models(config, spec("float32", true, false, "nemotron3.record.split"));
    auto monolithic = models(Nemotron3Config::fast32, spec("float32", true, false, "nemotron3.record.monolithic"));

    Nemotron3StreamingState state(config);
    const auto chunk = chunkFeatures(config);
    // Runs with an empty state first, so the chunk's embeddings are known before rows are put in
    // front of them. 20 mel frames round up to 3 encoder frames, but the embeddings keep all 32 +
    // 4 = 36 rows.
    const auto empty = split.runSplit(chunk, 20, state, config); // 3 valid encoder frames
    EXPECT_EQ(empty.chunkLength, 3);
    ASSERT_EQ(empty.chunkEmbeddings.size(), 36u * 512u);
    // The projection gives each encoder frame's mean over its 8 mel frames.
    EXPECT_NEAR(empty.chunkEmbeddings[512 + 5], 5.0f + (8 + 3.5f) / 100.0f, 1e-4f);
    EXPECT_EQ(empty.chunkEmbeddings[512 + 200], 0.0f);

    state.spkcacheLength = 2;
    state.fifoLength = 1;
    // Different fill values for cache and FIFO make the order of the packed rows visible.
    std::fill_n(state.spkcache.begin(), 2 * 512, 7.0f);
    std::fill_n(state.fifo.begin(), 512, 9.0f);
    split.runSplit(chunk, 20, state, config);
    ASSERT_EQ(splitCalls.predictions(), 2);
    const auto calls = splitCalls.calls();
    const auto P = static_cast<std::size_t>(config.packedFrames());
    struct Expected {
        std::size_t used;
        std::vector<float> firstValues; // value 0 of each used row
    };
    // Valid rows are packed without gaps in the order cache, FIFO, chunk: 2 + 1 + 3 = 6 rows in
    // the second call. The cache's other 262 rows and the FIFO's other 39 must not appear.
    const Expected expected[] = {
        {3, {empty.chunkEmbeddings[0], empty.chunkEmbeddings[512], empty.chunkEmbeddings[1024]}},
        {6, {7, 7, 9, empty.chunkEmbeddings[0], empty.chunkEmbeddings[512], empty.chunkEmbeddings[1024]}}};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& values = calls[k].values;
        const auto& packed = values.at("packed");
        for (std::size_t r = 0; r < P; ++r) {
            const bool used = r < expected[k].used;
            // The tensor always has all 264 + 40 + 36 = 340 rows, so unused ones have to be
            // marked: a bias of -30000, an output mask of 0 and zeroed values.
            EXPECT_EQ(values.at("attn_bias")[r], used ? 0.0f : -30000.0f) << k << " " << r;
            EXPECT_EQ(values.at("output_mask")[r], used ? 1.0f : 0.0f) << k << " " << r;
            if (used) {
                EXPECT_EQ(packed[r * 512], expected[k].firstValues[r]) << k << " " << r;
            } else {
                EXPECT_TRUE(std::all_of(packed.begin() + r * 512, packed.begin() + (r + 1) * 512,
                                        [](float v) { return v == 0; }));
            }
        }
    }

    // The monolithic graph gets the full-size cache and FIFO with their lengths.
    auto fast32State = Nemotron3StreamingState(Nemotron3Config::fast32);
    fast32State.spkcacheLength = 5;
    fast32State.fifoLength = 2;
    // The chunk was built for the split preset but fits here, as both have the same geometry. Its
    // length is passed on in mel frames, 20, and not as the 3 encoder frames they become.
    monolithic.run(chunk, 20, fast32State, Nemotron3Config::fast32);
    const auto call = monolithicCalls.calls().at(0);
    EXPECT_EQ(call.shapes.at("spkcache"), (std::vector<std::int64_t>{1, 264, 512}));
    EXPECT_EQ(call.shapes.at("fifo"), (std::vector<std::int64_t>{1, 40, 512}));
    EXPECT_EQ(call.values.at("chunk_lengths"), std::vector<float>{20});
    EXPECT_EQ(call.values.at("spkcache_lengths"), std::vector<float>{5});
    EXPECT_EQ(call.values.at("fifo_lengths"), std::vector<float>{2});

    try {
        // The configuration decides, so this must throw before anything is run. The failure below
        // is reached only if it returns normally.
        monolithic.runSplit(chunk, 20, fast32State, Nemotron3Config::fast32);
        ADD_FAILURE() << "runSplit ran on a monolithic model";
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
    }
}

} // namespace
} // namespace norvox
