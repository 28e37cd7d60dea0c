// The pack files as the loader finds them on disk, in a temporary home.
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/SafetensorsBytes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace loader = norvox::PocketTtsConstantsLoader;
using Case = loader::LoadError::Case;
namespace files = platform::files;

namespace {

// Writes a small valid pack into a temporary home before each test, so a test can damage or add
// one file and know that the outcome comes from that change. Members are initialised before the
// constructor body runs, which is why the body can already use home.
class PocketTtsConstantsFiles : public ::testing::Test {
protected:
    PocketTtsConstantsFiles() {
        files::createDirectories(constants());
        write("bos_emb.bin", std::string(130, '\0'));
        write("text_embed_table.bin", std::string(std::size_t{8} * 1024 * 4, '\0')); // an 8-row table
        testsupport::SentencePieceModelBytes model;
        model.piece("\u2581", -1).piece("a", -2);
        write("tokenizer.model", std::string(model.bytes().begin(), model.bytes().end()));
    }

    std::filesystem::path pack() const { return home.path() / "english"; }
    std::filesystem::path constants() const { return pack() / "constants_bin"; }
    void write(const std::string& name, const std::string& bytes) const {
        files::writeAtomically(constants() / name, bytes);
    }
    // Returns the error by value so callers can inspect it after the catch. If loading succeeds,
    // the test is marked failed and an empty malformed error is returned, because the function
    // still has to return something.
    loader::LoadError loadFailure() {
        try {
            loader::load(fs, pack());
        } catch (const loader::LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "loaded without error";
        return loader::LoadError::malformed("");
    }

    testsupport::TempHome home;
    files::FileSystem& fs = files::FileSystem::standard();
};

} // namespace

TEST_F(PocketTtsConstantsFiles, LoadsAPack) {
    const auto bundle = loader::load(fs, pack());
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u); // 130 bytes: two trailing bytes ignored
    EXPECT_EQ(bundle.textEmbedTable.size(), 8u * 1024);
    // Ids follow the order in which the fixture added the pieces. Encoding puts the word-start
    // mark, id 0, ahead of "a", id 1.
    EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<int>{0, 1}));
    EXPECT_FALSE(bundle.bosBeforeVoice);

    // This file is optional: without it the bundle holds no value, and with it 4096 bytes give
    // 1024 floats.
    write("bos_before_voice.bin", std::string(4096, '\0'));
    EXPECT_EQ(loader::load(fs, pack()).bosBeforeVoice->size(), 1024u);
}

TEST_F(PocketTtsConstantsFiles, RefusesWrongSizesAndFiles) {
    struct Row {
        std::string file;
        std::string bytes;
        Case errorCase;
        std::string text;
        std::int64_t expected;
        std::int64_t actual;
    };
    // Sizes are counted in floats, not bytes: 132 bytes are reported as 33 and 16 as 4. An empty
    // embedding table is refused, and so is one of 1025 floats, which is not a whole number of
    // 1024-float rows.
    const std::vector<Row> table{
        {"bos_emb.bin", std::string(132, '\0'), Case::invalidSize, "bos_emb", 32, 33},
        {"text_embed_table.bin", "", Case::invalidSize, "text_embed_table", 1024, 0},
        {"text_embed_table.bin", std::string(std::size_t{1025} * 4, '\0'), Case::invalidSize, "text_embed_table", 1024,
         1025},
        {"bos_before_voice.bin", std::string(16, '\0'), Case::invalidSize, "bos_before_voice", 1024, 4},
        {"tokenizer.model", "\x0b", Case::tokenizerLoadFailed, "invalidData", 0, 0},
    };
    for (const auto& row : table) {
        const auto path = constants() / row.file;
        const bool existed = files::exists(fs, path);
        // The good bytes are kept and put back after the check, so the next row meets a pack with
        // just its own file broken.
        const auto good = existed ? files::readText(fs, path) : std::string();
        write(row.file, row.bytes);
        const auto error = loadFailure();
        EXPECT_EQ(error.errorCase(), row.errorCase) << row.file;
        EXPECT_EQ(error.text(), row.text) << row.file;
        if (row.errorCase == Case::invalidSize) {
            EXPECT_EQ(error.expected(), row.expected) << row.file;
            EXPECT_EQ(error.actual(), row.actual) << row.file;
        }
        // A file the fixture did not write, here bos_before_voice.bin, is removed instead. Left
        // behind, it could make the next row fail for the wrong reason.
        if (existed)
            write(row.file, good);
        else
            fs.remove(path);
    }
    fs.remove(constants() / "tokenizer.model");
    EXPECT_EQ(loadFailure().errorCase(), Case::fileNotFound);
    EXPECT_EQ(loadFailure().text(), "tokenizer.model");
}

TEST_F(PocketTtsConstantsFiles, LoadsVoicesByTheirCleanedName) {
    const auto voice = testsupport::SafetensorsBytes::voice({0, 1, 2, 3, 4, 5}, 1).bytes();
    write("alba.safetensors", std::string(voice.begin(), voice.end()));
    // The "../" is stripped from the name, so this finds alba.safetensors inside constants_bin.
    const auto data = loader::loadVoice(fs, "../alba", pack());
    EXPECT_TRUE(data.audioPrompt.empty());
    EXPECT_EQ(data.promptLength, 0);
    ASSERT_TRUE(data.cacheSnapshot);
    EXPECT_EQ(data.cacheSnapshot->layers.size(), 6u);

    const auto failure = [&](const std::string& name) {
        try {
            loader::loadVoice(fs, name, pack());
        } catch (const loader::LoadError& error) {
            EXPECT_EQ(error.errorCase(), Case::fileNotFound) << name;
            return error.text();
        }
        ADD_FAILURE() << name << " loaded";
        return std::string();
    };
    // Nothing is left of this name after cleaning, and the error quotes it as given. The name
    // marius survives cleaning, so its error names the file that was not found.
    EXPECT_EQ(failure("./-!"), "invalid voice name: ./-!");
    EXPECT_EQ(failure("marius"), "marius.safetensors");
}
