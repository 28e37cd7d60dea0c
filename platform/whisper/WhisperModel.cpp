/*
 * Loads a model file in one forward pass: magic, hyper-parameters, mel filters, vocabulary, then
 * tensor records until the end of the file. The hyper-parameters are checked first, because they
 * size everything after them and determine the table of expected tensors. Each record is looked up
 * by name in that table, checked against its slot and written through the slot's pointer into the
 * weights. Matrices are set up over their stored bytes or a repacked copy, while vectors are
 * converted to float32. The finished model takes over the mapping and the copies along with the
 * weights.
 */
#include "platform/whisper/WhisperModel.hpp"

#include "platform/core/Files.hpp"
#include "platform/whisper/RuntimeLog.hpp"
#include "platform/whisper/TensorType.hpp"
#include "platform/whisper/WhisperModelError.hpp"

#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::whisper {
namespace {

// Integers and floats are copied from the file byte for byte, without swapping.
static_assert(std::endian::native == std::endian::little, "model files are little-endian");

constexpr std::uint32_t fileMagic = 0x67676d6c;
constexpr std::int32_t maxTokenBytes = 1 << 16;
constexpr std::int32_t maxNameBytes = 256;
constexpr int maxDims = 4;

// Bounds-checked cursor over the mapped file; every fault throws WhisperModelError.
class Cursor {
public:
    // Holds a view of the bytes, not the bytes themselves, so the mapping must outlive the
    // cursor's use. The path serves the error messages.
    Cursor(std::span<const std::byte> bytes, std::string path) : bytes_(bytes), path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string& reason) const { throw WhisperModelError(path_, reason); }

    std::span<const std::byte> take(std::size_t count, std::string_view what) {
        // offset_ never passes the size, so the subtraction can't wrap, whereas offset_ + count
        // could for a huge count.
        if (count > bytes_.size() - offset_) fail("file ends inside " + std::string(what));
        auto part = bytes_.subspan(offset_, count);
        offset_ += count;
        return part;
    }
    std::int32_t i32(std::string_view what) {
        // Token texts and names have arbitrary lengths, so a number can start at any offset;
        // memcpy avoids an unaligned read.
        std::int32_t value;
        std::memcpy(&value, take(sizeof value, what).data(), sizeof value);
        return value;
    }
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
    std::string path_;
};

// Both bounds are inclusive. The name is the one shown in the error message.
void checkRange(const Cursor& cursor, std::string_view name, std::int32_t value, std::int32_t low, std::int32_t high) {
    if (value < low || value > high) {
        cursor.fail("hyper-parameter " + std::string(name) + " = " + std::to_string(value) + " is outside [" +
                    std::to_string(low) + ", " + std::to_string(high) + "]");
    }
}

WhisperHyperParams readHyperParams(Cursor& cursor) {
    WhisperHyperParams h;
    // The order of this list is the order in the file; swapping two entries would load them into
    // each other's fields.
    std::int32_t* fields[] = {&h.nVocab,     &h.nAudioCtx, &h.nAudioState, &h.nAudioHead, &h.nAudioLayer, &h.nTextCtx,
                              &h.nTextState, &h.nTextHead, &h.nTextLayer,  &h.nMels,      &h.ftype};
    for (auto* field : fields)
        *field = cursor.i32("the hyper-parameters");
    // The limits are checked before any of these values sizes an allocation. They also keep later
    // products of extents small.
    checkRange(cursor, "n_vocab", h.nVocab, WhisperVocabulary::minimumSize, 1 << 20);
    checkRange(cursor, "n_audio_ctx", h.nAudioCtx, 1, 1 << 14);
    checkRange(cursor, "n_audio_state", h.nAudioState, 1, 1 << 14);
    checkRange(cursor, "n_audio_head", h.nAudioHead, 1, h.nAudioState);
    checkRange(cursor, "n_audio_layer", h.nAudioLayer, 1, 256);
    // At least the four prompt tokens and one text token in half the context.
    checkRange(cursor, "n_text_ctx", h.nTextCtx, 10, 1 << 14);
    checkRange(cursor, "n_text_state", h.nTextState, 1, 1 << 14);
    checkRange(cursor, "n_text_head", h.nTextHead, 1, h.nTextState);
    checkRange(cursor, "n_text_layer", h.nTextLayer, 1, 256);
    checkRange(cursor, "n_mels", h.nMels, 1, 512);
    // The lower bound of 1 on the head counts, checked above, rules out a division by zero here. A
    // width of 512 passes with 8 heads and fails with 7.
    if (h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0) {
        cursor.fail("the model width is not a multiple of its head count");
    }
    return h;
}

std::vector<float> readMelFilters(Cursor& cursor, const WhisperHyperParams& h) {
    const auto mels = cursor.i32("the mel filters");
    const auto frequencies = cursor.i32("the mel filters");
    // Both extents must match exactly, so from here on mels is known to be positive and the size
    // computed from it is bounded.
    if (mels != h.nMels || frequencies != WhisperModel::melFrequencies) {
        cursor.fail("mel filters are " + std::to_string(mels) + " x " + std::to_string(frequencies) + ", expected " +
                    std::to_string(h.nMels) + " x " + std::to_string(WhisperModel::melFrequencies));
    }
    std::vector<float> filters(static_cast<std::size_t>(mels) * frequencies);
    const auto bytes = cursor.take(filters.size() * sizeof(float), "the mel filters");
    std::memcpy(filters.data(), bytes.data(), bytes.size());
    return filters;
}

std::vector<std::string> readTokenTexts(Cursor& cursor, const WhisperHyperParams& h) {
    const auto count = cursor.i32("the vocabulary");
    // The file may list fewer texts than n_vocab, but not more; the vocabulary receives both the
    // full size and the listed texts.
    if (count < 0 || count > h.nVocab) {
        cursor.fail("the vocabulary lists " + std::to_string(count) + " tokens, the model has " +
                    std::to_string(h.nVocab));
    }
    std::vector<std::string> texts(static_cast<std::size_t>(count));
    for (auto& text : texts) {
        const auto length = cursor.i32("the vocabulary");
        // The length is checked for a negative value before the cast to size_t, which would turn
        // -1 into a huge count.
        if (length < 0 || length > maxTokenBytes) cursor.fail("a token of " + std::to_string(length) + " bytes");
        const auto bytes = cursor.take(static_cast<std::size_t>(length), "the vocabulary");
        text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return texts;
}

// Formats extents for error messages, innermost first, as in [3, 80, 512].
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Where a named tensor goes and the dimensions it must have (innermost first, as in the file).
// A matrix keeps its stored bytes (the outermost extent is its rows); a vector is converted to
// float32.
struct Slot {
    std::vector<std::int64_t> shape;
    // The alternative held here decides how a record is loaded: a vector is dequantized into
    // place, a matrix is set up over its bytes.
    std::variant<std::vector<float>*, WeightMatrix*> destination;
    bool columnAllowed = false; // a bias also stored as a [1, n] column
    bool perToken = false;      // a matrix the decoder multiplies for every token
    // Set once a record has passed its checks; it exposes duplicates while reading and missing
    // tensors at the end.
    bool seen = false;
};

// The tensors a model must contain, by name. Its slots hold raw pointers into the weights, so the
// objects they point to must stay where they are until the last record is read. Adding a name
// again replaces its slot.
class SlotTable {
public:
    void add(const std::string& name, std::vector<std::int64_t> shape, std::vector<float>& destination,
             bool columnAllowed = false) {
        slots_[name] = Slot{std::move(shape), &destination, columnAllowed};
    }
    void matrix(const std::string& name, std::vector<std::int64_t> shape, WeightMatrix& destination) {
        slots_[name] = Slot{std::move(shape), &destination};
    }
    void linear(const std::string& name, WhisperLinear& linear, int inputs, int outputs, bool bias = true) {
        // The inputs are innermost, so each output is one stored row of weights, the layout that
        // the products read.
        matrix(name + ".weight", {inputs, outputs}, linear.weight);
        if (bias) add(name + ".bias", {outputs}, linear.bias);
    }
    void conv(const std::string& name, WhisperLinear& linear, int channels, int outputs) {
        // Taps are innermost, then channels, so a flattened row is indexed by channel * 3 + tap,
        // which is how the encoder gathers its input.
        matrix(name + ".weight", {3, channels, outputs}, linear.weight);
        add(name + ".bias", {outputs}, linear.bias, true);
    }
    void norm(const std::string& name, WhisperNorm& norm, int width) {
        add(name + ".weight", {width}, norm.weight);
        add(name + ".bias", {width}, norm.bias);
    }
    void attention(const std::string& name, WhisperAttentionWeights& attention, int width) {
        linear(name + ".query", attention.query, width, width);
        // The key projection has no bias in the file, so none is expected and its bias vector
        // stays empty.
        linear(name + ".key", attention.key, width, width, false);
        linear(name + ".value", attention.value, width, width);
        linear(name + ".out", attention.out, width, width);
    }
    void mlp(const std::string& prefix, WhisperLinear& mlp0, WhisperLinear& mlp2, int width) {
        // The first layer widens by four and the second narrows back, so a width of 512 passes
        // through 2048.
        linear(prefix + ".mlp.0", mlp0, width, 4 * width);
        linear(prefix + ".mlp.2", mlp2, 4 * width, width);
    }

    // The slot must have been added already: at() throws std::out_of_range for an unknown name.
    void markPerToken(const std::string& name) { slots_.at(name).perToken = true; }

    Slot* find(const std::string& name) {
        auto found = slots_.find(name);
        return found == slots_.end() ? nullptr : &found->second;
    }
    std::optional<std::string> firstMissing() const {
        // The map is sorted, so the name reported is the first missing one alphabetically, not in
        // the order of adding.
        for (const auto& [name, slot] : slots_) {
            if (!slot.seen) return name;
        }
        return std::nullopt;
    }
    std::size_t size() const { return slots_.size(); }

private:
    std::map<std::string, Slot> slots_;
};

// Builds the table for one set of hyper-parameters and sizes the layer lists in w to match. The
// returned table points into w, which therefore has to outlive the loading and must not be moved
// or resized during it.
SlotTable expectedTensors(const WhisperHyperParams& h, WhisperWeights& w) {
    SlotTable table;
    const int audio = h.nAudioState, text = h.nTextState;
    table.conv("encoder.conv1", w.conv1, h.nMels, audio);
    table.conv("encoder.conv2", w.conv2, audio, audio);
    table.add("encoder.positional_embedding", {audio, h.nAudioCtx}, w.encoderPosition);
    table.norm("encoder.ln_post", w.encoderLnPost, audio);
    // Resized before any slot takes an address inside it; growing the vector later would leave
    // those pointers dangling.
    w.encoderLayers.resize(static_cast<std::size_t>(h.nAudioLayer));
    for (std::size_t i = 0; i < w.encoderLayers.size(); ++i) {
        auto& layer = w.encoderLayers[i];
        const auto prefix = "encoder.blocks." + std::to_string(i);
        table.norm(prefix + ".attn_ln", layer.attnLn, audio);
        table.attention(prefix + ".attn", layer.attn, audio);
        table.norm(prefix + ".mlp_ln", layer.mlpLn, audio);
        table.mlp(prefix, layer.mlp0, layer.mlp2, audio);
    }
    // One row of the text width per token, so the outermost extent is the vocabulary size.
    table.matrix("decoder.token_embedding.weight", {text, h.nVocab}, w.tokenEmbedding);
    table.add("decoder.positional_embedding", {text, h.nTextCtx}, w.decoderPosition);
    table.norm("decoder.ln", w.decoderLn, text);
    w.decoderLayers.resize(static_cast<std::size_t>(h.nTextLayer));
    for (std::size_t i = 0; i < w.decoderLayers.size(); ++i) {
        auto& layer = w.decoderLayers[i];
        const auto prefix = "decoder.blocks." + std::to_string(i);
        table.norm(prefix + ".attn_ln", layer.attnLn, text);
        table.attention(prefix + ".attn", layer.attn, text);
        table.norm(prefix + ".cross_attn_ln", layer.crossAttnLn, text);
        table.attention(prefix + ".cross_attn", layer.crossAttn, text);
        table.norm(prefix + ".mlp_ln", layer.mlpLn, text);
        table.mlp(prefix, layer.mlp0, layer.mlp2, text);
        // All but the cross-attention keys and values, which are made once per window.
        for (const char* matrix : {".attn.query", ".attn.key", ".attn.value", ".attn.out", ".cross_attn.query",
                                   ".cross_attn.out", ".mlp.0", ".mlp.2"})
            table.markPerToken(prefix + matrix + ".weight");
    }
    table.markPerToken("decoder.token_embedding.weight");
    return table;
}

bool shapeMatches(const Slot& slot, const std::vector<std::int64_t>& shape) {
    if (shape == slot.shape) return true;
    // A bias expected as [512] is also accepted as [1, 512], but not as [512, 1]. The number of
    // values is the same, so the reading code needs no special case.
    return slot.columnAllowed && shape.size() == 2 && shape[0] == 1 && shape[1] == slot.shape[0];
}

// Matrices copied out of the file into the layout of the row kernels' products.
class Repacked {
public:
    Repacked(const RowKernels& kernels, const files::MappedFile& file) : planar_(kernels.planarProducts), file_(file) {}

    // The bytes a matrix is read from: `stored`, or a copy in q5_1_planar of a per-token q5_1
    // matrix whose rows hold whole groups, when the kernels multiply that layout themselves.
    std::pair<TensorType, const std::byte*> place(const Slot& slot, TensorType type, std::size_t columns,
                                                  std::span<const std::byte> stored) {
        // The remaining cases use the file's bytes as they are. Rows that don't divide into whole
        // planar groups are among them, because the planar layout has no place for a partial
        // group.
        if (!planar_ || !slot.perToken || type != TensorType::q5_1 ||
            columns % tensorTypeBlockValues(TensorType::q5_1_planar) != 0)
            return {type, stored.data()};
        // The copy has exactly the stored size. When the list grows, its inner vectors are moved,
        // not copied, so data pointers returned earlier remain valid.
        auto& copy = copies_.emplace_back(stored.size());
        packPlanarQ5_1(stored, copy);
        file_.dropPages(stored); // read once: the copy is the one kept resident
        return {TensorType::q5_1_planar, copy.data()};
    }

    std::vector<std::vector<std::byte>> release() { return std::move(copies_); }

private:
    bool planar_;
    const files::MappedFile& file_;
    std::vector<std::vector<std::byte>> copies_; // moving the list keeps each copy where it is
};

// Reads one tensor record; returns the bytes its weights take in memory.
std::size_t readTensor(Cursor& cursor, SlotTable& table, Repacked& repacked) {
    // A record is three integers, then one extent per dimension, the name, and finally the data;
    // the reads must keep this order.
    const auto dims = cursor.i32("a tensor header");
    const auto nameLength = cursor.i32("a tensor header");
    const auto rawType = cursor.i32("a tensor header");
    if (dims < 1 || dims > maxDims) cursor.fail("a tensor with " + std::to_string(dims) + " dimensions");
    if (nameLength < 1 || nameLength > maxNameBytes)
        cursor.fail("a tensor name of " + std::to_string(nameLength) + " bytes");
    std::vector<std::int64_t> shape(static_cast<std::size_t>(dims));
    // Extents aren't range-checked here: a zero or negative one can't equal the expected shape and
    // is rejected below.
    for (auto& extent : shape)
        extent = cursor.i32("a tensor header");
    const auto nameBytes = cursor.take(static_cast<std::size_t>(nameLength), "a tensor name");
    const std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());

    // Unknown, repeated and misshapen tensors are refused before their data is taken, so nothing
    // in the weights is written for them.
    Slot* slot = table.find(name);
    if (!slot) cursor.fail("unexpected tensor '" + name + "'");
    if (slot->seen) cursor.fail("tensor '" + name + "' appears twice");
    if (!shapeMatches(*slot, shape)) {
        cursor.fail("tensor '" + name + "' has shape " + shapeText(shape) + ", expected " + shapeText(slot->shape));
    }
    const auto type = tensorTypeFromRaw(rawType);
    if (!type) cursor.fail("tensor '" + name + "' has unknown element type " + std::to_string(rawType));
    const auto blockValues = tensorTypeBlockValues(*type);
    // Blocks run along the innermost extent and can't span rows. A convolution's innermost extent
    // is 3, so it can't be stored in blocks of, say, 32 values.
    if (shape[0] % static_cast<std::int64_t>(blockValues) != 0) {
        cursor.fail("tensor '" + name + "' rows of " + std::to_string(shape[0]) + " do not fill blocks of " +
                    std::to_string(blockValues));
    }
    // Extents are checked against the hyper-parameters, so the product stays far below 2^63.
    std::size_t count = 1;
    for (auto extent : shape)
        count *= static_cast<std::size_t>(extent);
    // The byte count follows from whole blocks: with 32 values in 24 bytes, a 512 x 512 matrix has
    // 8192 blocks and takes 196608 bytes.
    const auto bytes = cursor.take(count / blockValues * tensorTypeBlockBytes(*type), "tensor '" + name + "'");
    slot->seen = true;
    if (auto* matrix = std::get_if<WeightMatrix*>(&slot->destination)) {
        const auto rows = static_cast<int>(shape.back());
        // The inner extents collapse into one row: a [3, 80, 512] convolution becomes 512 rows of
        // 240 columns.
        const std::size_t columns = count / static_cast<std::size_t>(rows);
        const auto [layout, data] = repacked.place(*slot, *type, columns, bytes);
        **matrix = WeightMatrix(layout, rows, static_cast<int>(columns), data);
        // A repacked copy is as large as the stored bytes, so this count holds for either layout.
        return bytes.size();
    }
    auto& values = *std::get<std::vector<float>*>(slot->destination);
    values.resize(count);
    dequantize(*type, bytes, values);
    // Vectors count at their size after conversion to float32, whatever type the file uses.
    return count * sizeof(float);
}

} // namespace

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::filesystem::path& path, const RowKernels& kernels) {
    runtimeLog(LogLevel::info, "loading model from '" + path.string() + "'");
    files::MappedFile file(path);
    Cursor cursor(file.bytes(), path.string());
    std::uint32_t magic;
    std::memcpy(&magic, cursor.take(sizeof magic, "the magic").data(), sizeof magic);
    if (magic != fileMagic) cursor.fail("not a model file (bad magic)");

    // These calls consume the file in its own order, and the later ones rely on the checked
    // hyper-parameters.
    const auto hparams = readHyperParams(cursor);
    auto filters = readMelFilters(cursor, hparams);
    WhisperVocabulary vocabulary(hparams.nVocab, readTokenTexts(cursor, hparams));
    WhisperWeights weights;
    auto table = expectedTensors(hparams, weights);
    std::size_t weightBytes = 0;
    Repacked repacked(kernels, file);
    // Records may come in any order, since each is found by name. The loop ends exactly at the end
    // of the file; a truncated or stray record throws from inside readTensor.
    while (!cursor.atEnd())
        weightBytes += readTensor(cursor, table, repacked);
    // Duplicates and unknown names were refused while reading, so passing this check means that
    // every expected tensor was loaded exactly once.
    if (auto missing = table.firstMissing()) cursor.fail("tensor '" + *missing + "' is missing");

    runtimeLog(LogLevel::info, "model: n_vocab = " + std::to_string(hparams.nVocab) +
                                   ", n_audio_state = " + std::to_string(hparams.nAudioState) +
                                   ", n_audio_layer = " + std::to_string(hparams.nAudioLayer) + ", n_text_layer = " +
                                   std::to_string(hparams.nTextLayer) + ", n_mels = " + std::to_string(hparams.nMels) +
                                   (vocabulary.isMultilingual() ? ", multilingual" : ", English only"));
    runtimeLog(LogLevel::info, "model: " + std::to_string(table.size()) + " tensors, " +
                                   std::to_string(weightBytes / (1024 * 1024)) + " MB of weights");
    // The matrices were set up from addresses in the mapping and in the repacked copies, so both
    // are handed to the model with the weights. The table's pointers are not followed after this
    // move.
    return std::make_shared<const WhisperModel>(hparams, std::move(filters), std::move(vocabulary), std::move(weights),
                                                std::move(file), repacked.release());
}

} // namespace platform::whisper
