// Writes the seed corpora of the fuzz targets with the tests' own fixture writers, one folder
// per target below the folder named on the command line:
//   fuzz_seeds <folder>
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "ParlixShell/Sealed/InternetDate.hpp"
#include "fuzz/FixedSecrets.hpp"
#include "platform/core/Files.hpp"
#include "platform/net/HttpDate.hpp"
#include "platform/net/Session.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/LSEENDFakes.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Three seeds that take different ways through the conversion to 16 kHz mono: one already has that
// rate and channel count, one needs its two channels mixed and its rate lowered, and one goes
// through the FLAC decoder. They are kept very short so that a mutated input stays cheap to
// decode.
void audioFiles(const fs::path& folder) {
    using testsupport::audio::FileKind;
    using testsupport::audio::sine;
    testsupport::audio::writeAudioFile(folder / "mono-16k.wav", 16000, {sine(440, 16000, 800)}, FileKind::wavFloat);
    testsupport::audio::writeAudioFile(folder / "stereo-44k.wav", 44100, {sine(440, 44100, 441), sine(880, 44100, 441)},
                                       FileKind::wavPcm16);
    testsupport::audio::writeAudioFile(folder / "mono-48k.flac", 48000, {sine(1000, 48000, 960)}, FileKind::flacPcm16);
}

// The target tries the whole input as a date and also places it in both the Retry-After and the
// Link header, so each seed is one bare value: a date, a number of seconds, or a paging link.
void httpDates(const fs::path& folder) {
    // Taken from the clock, so this seed differs from run to run.
    platform::files::writeAtomically(folder / "date", platform::net::formatHttpDate(std::chrono::system_clock::now()));
    platform::files::writeAtomically(folder / "seconds", "120");
    platform::files::writeAtomically(folder / "link", "<https://hub.example/x?cursor=2>; rel=\"next\"");
}

// A page of the fake hub's tree endpoint for a folder with a file, a large file and a sub-folder.
void treeListings(const fs::path& folder) {
    // Declared before the hub so that it is destroyed after it: the folder the hub serves exists
    // for as long as the hub does.
    testsupport::TempDir repo;
    fs::create_directories(repo / "sub");
    platform::files::writeAtomically(repo / "config.json", "{}");
    platform::files::writeAtomically(repo / "sub" / "weights.bin", std::string(2048, 'w'));
    testsupport::FakeHub hub;
    hub.addRepository("Norvale/seed", repo.path());
    platform::net::Request request(*platform::net::Url::parse(hub.baseUrl() + "/api/models/Norvale/seed/tree/main"));
    // The listing is fetched over HTTP from the fake hub and not written by hand, so the seed is
    // the very body that a client would receive for this repository.
    const auto page = platform::net::Session().data(request);
    platform::files::writeAtomically(folder / "root", std::string(page.body.begin(), page.body.end()));
}

// Only the manifest is saved, without a bundle folder: the target writes its input as
// coremldata.bin into a bundle folder of its own.
void modelBundles(const fs::path& folder) {
    const auto manifest = testsupport::FakeModel("identity")
                              .input("x", "float32", {1, 3})
                              .output("y", "float16", {1, 3})
                              .metadata(R"({"author": "seed"})")
                              .manifest();
    platform::files::writeAtomically(folder / "identity", manifest);
}

void tdtVocabularies(const fs::path& folder) {
    testsupport::tdt::TdtBundleSpec spec;
    spec.blankId = 16;
    // The escaped bytes are U+2581, the mark sentencepiece puts in front of a word. The escape
    // ends by itself before "hello", because "h" is not a hexadecimal digit. The ids start at 3,
    // which leaves gaps below the listed pieces.
    spec.pieces = {{3, "<unk>"}, {4, "\xE2\x96\x81hello"}};
    testsupport::tdt::writeVocabulary(folder / "array.json", spec);
    // The same spec is written again with only this switch changed, so the two seeds carry the
    // same pieces in the two JSON shapes, array and object.
    spec.vocabularyAsObject = true;
    testsupport::tdt::writeVocabulary(folder / "object.json", spec);
}

// The target reads every input both as a record and as a bare internet date, hence one seed of
// each kind. The ids and the time are new on each run.
void historyRecords(const fs::path& folder) {
    parlix::HistoryRecord record;
    record.id = platform::Uuid::random();
    record.text = "Привет, мир";
    record.raw = "привет мир";
    record.seconds = 2.5;
    record.app = "org.gnome.TextEditor";
    record.at = std::chrono::system_clock::now();
    record.resultNoteID = platform::Uuid::random();
    // Encoding can yield nothing; an empty JSON object then stands in, so that the seed file is
    // written in any case.
    platform::files::writeAtomically(folder / "record", record.encoded().value_or("{}"));
    platform::files::writeAtomically(folder / "date", parlix::InternetDate::format(record.at));
}

// One line for a full reading and one for no reading at all, both produced by the helper's own
// writer, so the seeds follow its line format when that changes.
void nowPlayingLines(const fs::path& folder) {
    platform::files::writeAtomically(folder / "playing",
                                     parlix::NowPlayingHelper::line(platform::media::NowPlayingReading{
                                         .playing = true, .hasItem = true, .owner = "org.mpris.MediaPlayer2.seed"}));
    platform::files::writeAtomically(folder / "unknown", parlix::NowPlayingHelper::line(std::nullopt));
}

// Each file of the small Japanese dictionary behind the byte that selects it.
void japaneseDictionaries(const fs::path& folder) {
    namespace tts = testsupport::tts;
    const auto spec = tts::sampleJapaneseDictionary();
    // The order of this table is part of the input format: the position of a file becomes its
    // selector byte, 0 for "sys" up to 3 for "matrix". Reordering or inserting rows changes which
    // parser a seed reaches.
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"sys", tts::japaneseLexiconBytes(spec.words, spec.contexts)},
        {"unk", tts::japaneseLexiconBytes(spec.templates, spec.contexts)},
        {"char", tts::japaneseCharBytes(spec.categories)},
        {"matrix", tts::japaneseMatrixBytes(spec.contexts, spec.contexts, spec.costs)},
    };
    std::uint8_t selector = 0;
    for (const auto& [name, bytes] : files) {
        // The buffer is filled with the selector and then overwritten from its second byte on, so
        // only byte 0 keeps it. For "char" the input is the byte 2 followed by the file.
        std::vector<std::uint8_t> input(bytes.size() + 1, selector++);
        std::ranges::copy(bytes, input.begin() + 1);
        tts::writeBytes(folder / name, input);
    }
}

// Both pinyin files behind the byte that picks their parser.
void pinyinDictionaries(const fs::path& folder) {
    namespace tts = testsupport::tts;
    // Single characters are keyed by code point and may have several readings: U+597D has two
    // here, U+4F60 has one. Phrases are keyed by their text and list one reading for each
    // character.
    auto singles = tts::pinyinSinglesBytes({{0x597D, {"hǎo", "hào"}}, {0x4F60, {"nǐ"}}});
    auto phrases = tts::pinyinPhrasesBytes({{"银行", {"yín", "háng"}}, {"北京", {"běi", "jīng"}}});
    // The selector goes in front of the finished file bytes: 0 for single characters, 1 for
    // phrases. Swapping the two would hand each file to the other's parser.
    singles.insert(singles.begin(), 0);
    phrases.insert(phrases.begin(), 1);
    tts::writeBytes(folder / "singles", singles);
    tts::writeBytes(folder / "phrases", phrases);
}

// The sample segmentation tables as one input: start and transition lengths, then the three files.
void jiebaTables(const fs::path& folder) {
    const auto files = testsupport::tts::sampleJiebaTables().encoded();
    // Each length has one byte, so the start and transition tables must stay within 255 bytes or
    // the cast would wrap and move the split points. The emission table needs no length, as it
    // takes the rest of the input.
    std::vector<std::uint8_t> input{static_cast<std::uint8_t>(files.start.size()),
                                    static_cast<std::uint8_t>(files.trans.size())};
    for (const auto* part : {&files.start, &files.trans, &files.emit})
        input.insert(input.end(), part->begin(), part->end());
    testsupport::tts::writeBytes(folder / "sample", input);
}

// Envelopes sealed under the fuzz target's fixed key, one per store purpose.
void sealedEnvelopes(const fs::path& folder) {
    // The folder only fills the privateRoot field. What matters is the fixed key: envelopes sealed
    // under another one would be refused by the target, and the seeds would not get past that
    // check.
    const auto secrets = fuzz::fixedSecrets(folder);
    const std::string payload = "{\"text\": \"seed\"}";
    const platform::crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    for (const char* purpose : {"draft", "history"}) {
        // The id can be random because the envelope names it in its clear header, and the target
        // opens the box with the purpose and id it reads there.
        const auto sealed = secrets->seal(bytes, purpose, platform::Uuid::random());
        platform::files::writeAtomically(folder / purpose, std::string(sealed.begin(), sealed.end()));
    }
}

void draftPayloads(const fs::path& folder) {
    const parlix::Drafts::Meta meta{std::chrono::system_clock::now(), 0.25, "ru", true, 2};
    const std::vector<float> samples = {0.0f, 0.5f, -0.25f, 1.0f};
    // The purpose of the second entry is the edge case of a draft with meta data but no samples;
    // both share the same description.
    for (const auto& [name, audio] : {std::pair{"draft", samples}, std::pair{"hollow", std::vector<float>{}}}) {
        // value() throws when the payload cannot be made, so a description that cannot be encoded
        // stops the writer and leaves no empty seed behind.
        const auto payload = parlix::Drafts::payload(meta, audio).value();
        platform::files::writeAtomically(folder / name, std::string(payload.begin(), payload.end()));
    }
}

// One object mixes booleans, strings and integers, so that mutation starts from a file with each
// of these value types under real keys.
void settingsFiles(const fs::path& folder) {
    platform::files::writeAtomically(
        folder / "settings.json",
        R"({"archive_lock": false, "input_device": "mic-1", "island_anchor": "bottom", "island_dot_opacity": 80,
  "island_gap": 24, "island_inset": 8, "island_pill": 1, "island_rest": "dot", "island_side_layout": "row",
  "language": "ru", "model": "parakeet", "record_mode": "hold", "translate_to": "en", "ui_language": "en"})");
}

// One message per line, as the page posts them.
void bridgeMessages(const fs::path& folder) {
    // The line breaks inside these raw strings separate messages, so each JSON body has to stay on
    // one line. No break follows the last body, since the target would take it as one more, empty
    // message.
    platform::files::writeAtomically(folder / "sheets", R"({"action": "prefs"}
{"action": "set", "key": "language", "value": "ru"}
{"action": "set", "key": "island_gap", "value": 40}
{"action": "close_sheets"}
{"action": "history"}
{"action": "language_list"})");
    // Messages that carry numbers, for sizes and bounds, so that mutation reaches the handling of
    // odd values.
    platform::files::writeAtomically(folder / "geometry", R"({"action": "need_width", "width": 320, "name": "expanded"}
{"action": "need_height", "height": 200, "name": "sheet"}
{"action": "bounds", "x": 4, "y": 6, "w": 36, "h": 36}
{"action": "expand"})");
    // Actions without arguments. All messages of an input go to one application, so the second
    // "record" meets the state that the first one left.
    platform::files::writeAtomically(folder / "recording", R"({"action": "record"}
{"action": "record"}
{"action": "insert_last"}
{"action": "language"}
{"action": "uilang"})");
}
// Packs of a few rows (a few kilobytes each, where a whole pack is a megabyte), so that each run
// is short and the fuzzer mutates rows rather than wades through them.
void kokoroVoicePacks(const fs::path& folder) {
    // The first two seeds differ in row count and offset; the third repeats the three rows with
    // rowShort set, which gives mutation a malformed pack to start from.
    testsupport::kokoro::writeVoicePackJson(folder / "rows-1.json", {.rows = 1});
    testsupport::kokoro::writeVoicePackJson(folder / "rows-3.json", {.offset = 0.5f, .rows = 3});
    testsupport::kokoro::writeVoicePackJson(folder / "rows-3-short.json", {.rowShort = true, .rows = 3});
}

void kokoroNativeSources(const fs::path& folder) {
    platform::files::writeAtomically(folder / "native-source.json", testsupport::kokoro::nativeSourceJson());
}

void kokoroVocabularies(const fs::path& folder) { testsupport::kokoro::writeVocab(folder / "vocab.json"); }

} // namespace

// The same config writer is called once plainly and once with 12, so both seeds stay small and
// differ only in what that argument changes.
void lseendMetadata(const fs::path& folder) {
    platform::files::writeAtomically(folder / "small", testsupport::lseend::smallConfig());
    platform::files::writeAtomically(folder / "delayed", testsupport::lseend::smallConfig(12));
}

// Package models: weights in the weight file and a dictionary attribute, several outputs of one
// operation with a tuple argument, inline packed sub-byte constants, and two functions sharing a state.
void packageModels(const fs::path& folder) {
    using testsupport::mil::MilWriter;
    MilWriter linear;
    // A size of -1 is a dimension left open until run time, written as "?" in the type strings
    // below. The weight is 4 by 12, hence the 48 values, and turns 12 features into 4.
    const auto x = linear.input("x", "fp16", {1, -1, 12});
    const auto w = linear.constant("fp16", {4, 12}, testsupport::mil::ramp(48));
    const auto y = linear.op("linear", {{"x", x}, {"weight", w}}, "fp16", {1, -1, 4});
    // Splitting the 4 features on axis 2 gives two parts of 2. They are joined in swapped order on
    // the open axis 1, so an input of [1, 5, 12] goes through [1, 5, 4] and two [1, 5, 2] to [1,
    // 10, 2].
    const auto parts = linear.ops("split", {{"x", y}, {"axis", linear.integer(2)}, {"num_splits", linear.integer(2)}},
                                  {"tensor<fp16, [1, ?, 2]>", "tensor<fp16, [1, ?, 2]>"});
    linear.returns(
        {linear.op("concat", {{"values", "(" + parts[1] + ", " + parts[0] + ")"}, {"axis", linear.integer(1)}}, "fp16",
                   {1, -1, 2})});
    platform::files::writeAtomically(folder / "linear", testsupport::mil::packageModel(linear));

    MilWriter packed;
    packed.input("x", "fp32", {1});
    // Rows 0 and 1 choose from the first half of the table, rows 2 and 3 from the second, and each
    // one-bit index selects a pair of values. The indices 1, 0, 0, 1 thus give the rows [2, 3],
    // [0, 1], [10, 11] and [12, 13].
    packed.raw(
        "tensor<fp32, [4, 2]> g = constexpr_lut_to_dense(indices = tensor<uint1, [4, 1]>([1, 0, 0, 1]), lut = "
        "tensor<fp32, [2, 1, 2, 2]>([0, 1, 2, 3, 10, 11, 12, 13]), vector_axis = int32(1))[name = string(\"g\")];");
    packed.returns({"g"});
    platform::files::writeAtomically(folder / "packed", testsupport::mil::packageModel(packed));

    MilWriter stateful;
    stateful.returns({testsupport::mil::accumulate(stateful)});
    // Closes the main function's part: the calls after this one build the second function, which
    // declares its own input and names the state again with its type and shape in order to read
    // it.
    stateful.function("peek");
    stateful.input("x", "fp16", {1, 4});
    stateful.state("acc", "fp16", {1, 4});
    stateful.returns({stateful.op("read_state", {{"input", "acc"}}, "fp16", {1, 4})});
    platform::files::writeAtomically(folder / "stateful", testsupport::mil::packageModel(stateful));
}

// Programs with their weight file after a NUL byte: compressed weights (int4 blocks with offsets,
// int8 a row, a 4-bit palette, a sparse mask) read by products, a gather and a convolution.
void milPrograms(const fs::path& folder) {
    using testsupport::mil::MilWriter;
    const auto save = [&](const std::string& name, const MilWriter& mil) {
        // The divider is built with a count because a "\0" literal would append nothing. Weight
        // bytes may contain NULs themselves, so it is the first NUL that ends the program text.
        platform::files::writeAtomically(folder / name, mil.text() + std::string(1, '\0') + mil.weights().bytes());
    };
    const auto codes = [](std::size_t count, int lowest, int highest) {
        std::vector<double> values(count);
        // Stepping by 7 spreads the codes over the range instead of counting up. For -8 to 7 the
        // span is 16 and the values begin -8, -1, 6, -3; as 7 and 16 share no factor, 16 steps
        // visit every code once.
        for (std::size_t i = 0; i < count; ++i)
            values[i] = lowest + static_cast<int>(i * 7 % static_cast<std::size_t>(highest - lowest + 1));
        return values;
    };
    MilWriter blocks;
    blocks.input("x", "fp32", {2, 32});
    // Offset and scale have 2 columns for 32 columns of data, so each pair covers a block of 16:
    // column 20 of a row uses the second pair. The value counts follow the shapes, 6 * 32 = 192
    // and 6 * 2 = 12.
    blocks.raw("tensor<fp16, [6, 32]> w = constexpr_blockwise_shift_scale(data = " +
               blocks.blob("int4", {6, 32}, codes(192, -8, 7)) +
               ", offset = " + blocks.blob("int4", {6, 2}, codes(12, -2, 2)) + ", scale = " +
               blocks.blob("fp16", {6, 2}, testsupport::mil::ramp(12, 0.5)) + ")[name = string(\"w\")];");
    blocks.returns({blocks.op("linear", {{"x", "x"}, {"weight", "w"}}, "fp16", {2, 6})});
    save("int4-blocks", blocks);

    MilWriter rows("ios16");
    rows.input("x", "fp32", {1, 4, 16});
    // In this older form the operands stand as attributes in the brackets and not as arguments.
    // There is one scale for each of the 8 rows on axis 0 and a single zero point, so a code q
    // becomes scale * (q - 3).
    rows.raw("tensor<fp32, [8, 4, 3]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), "
             "quantized_data = " +
             rows.blob("int8", {8, 4, 3}, codes(96, -128, 127)) +
             ", scale = " + rows.blob("fp32", {8}, testsupport::mil::ramp(8, 0.1)) + ", zero_point = int8(3)];");
    // Without padding, a kernel of 3 over 16 positions leaves 16 - 3 + 1 = 14, and the 8 weight
    // rows become the 8 output channels.
    rows.returns(
        {rows.op("conv", {{"x", "x"}, {"weight", "w"}, {"pad_type", rows.text("valid")}}, "fp32", {1, 8, 14})});
    save("int8-rows", rows);

    MilWriter palette;
    palette.input("token", "int32", {2});
    // Each of the 5 rows has its own palette of 16 values, as many as a 4-bit index can address,
    // which makes 5 * 16 = 80 table entries.
    palette.raw("tensor<fp16, [5, 16]> w = constexpr_lut_to_dense(indices = " +
                palette.blob("uint4", {5, 16}, codes(80, 0, 15)) + ", lut = " +
                palette.blob("fp16", {5, 1, 16, 1}, testsupport::mil::ramp(80)) + ")[name = string(\"w\")];");
    // The mask must have as many ones as there are nonzero values. codes(12, 0, 1) alternates 0
    // and 1, giving six ones for the six values, which land at the odd positions.
    palette.raw(
        "tensor<fp32, [12]> s = constexpr_sparse_to_dense(mask = " + palette.blob("uint1", {12}, codes(12, 0, 1)) +
        ", nonzero_data = " + palette.blob("fp32", {6}, testsupport::mil::ramp(6)) + ")[name = string(\"s\")];");
    // The gather picks whole rows by token, so 2 tokens give [2, 16]. The sparse constant is
    // returned directly as a second output, since no operation reads it.
    palette.returns(
        {palette.op("gather", {{"x", "w"}, {"indices", "token"}, {"axis", palette.integer(0)}}, "fp16", {2, 16}), "s"});
    save("palette-sparse", palette);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <folder>\n";
        return 2;
    }
    const fs::path root = argv[1];
    // Pairs each corpus folder with its writer. A new corpus needs a writer and a row here; the
    // name becomes the folder below the root.
    const std::pair<const char*, void (*)(const fs::path&)> writers[] = {
        {"audio_file", audioFiles},
        {"http_date", httpDates},
        {"tree_listing", treeListings},
        {"model_bundle", modelBundles},
        {"tdt_vocabulary", tdtVocabularies},
        {"history_record", historyRecords},
        {"now_playing_line", nowPlayingLines},
        {"japanese_dictionary", japaneseDictionaries},
        {"mandarin_pinyin_dict", pinyinDictionaries},
        {"jieba_hmm_tables", jiebaTables},
        {"sealed_envelope", sealedEnvelopes},
        {"draft_payload", draftPayloads},
        {"settings_file", settingsFiles},
        {"bridge_message", bridgeMessages},
        {"kokoro_voice_pack", kokoroVoicePacks},
        {"kokoro_vocab", kokoroVocabularies},
        {"kokoro_native_source", kokoroNativeSources},
        {"lseend_metadata", lseendMetadata},
        {"mlpackage_model", packageModels},
        {"mil_program", milPrograms},
    };
    for (const auto& [name, write] : writers) {
        // The folder is made before its writer runs, so writers can put files straight into it. No
        // exception is caught here: a writer that fails ends the program, and the folders after it
        // are not written.
        fs::create_directories(root / name);
        write(root / name);
    }
    return 0;
}
