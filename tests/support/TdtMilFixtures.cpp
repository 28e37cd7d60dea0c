/*
 * Builds the TDT fakes as ML programs: each write function declares a model's inputs and emits MIL
 * statements, so the arithmetic happens when the model is predicted, not in this C++. Program's
 * helpers return text that refers to a result, and the next helper takes that text as an operand.
 * Along the data path, hopMeans reduces samples to one value per hop, writeEncoderFrames decodes
 * groups of eight hops into frame vectors, the decoder echoes its target, and the joint picks a
 * token from a frame vector and that echo. The front end is either two models that meet at channel
 * 0 of the mel or one fused model, and both ways go through the same two functions.
 * writeTdtMlProgramBundle is the entry point and puts the models and the vocabulary into one
 * folder.
 */
#include "tests/support/TdtMilFixtures.hpp"

#include "tests/support/MilBundle.hpp"

#include <stdexcept>

namespace testsupport::tdt {
namespace {

using testsupport::mil::MilWriter;
using Dims = std::vector<std::int64_t>;

// The raw output types in writeDecoder spell this width out as 640, so both have to change
// together.
constexpr std::int64_t decoderWidth = 640;
// Marks a dimension that is known only when the model runs; hand-written type text shows it as
// "?". The -1 passed to reshape is a separate thing: there it asks for the size to be inferred.
constexpr std::int64_t unknown = -1;

// MIL statements for the arithmetic the fakes do in C++, over one writer.
class Program {
public:
    explicit Program(MilWriter& mil) : mil_(mil) {}

    MilWriter& mil() { return mil_; }
    // The caller states the result's type and dims, and they must agree with what the operation
    // yields. Operands written as nested calls are evaluated before this call, so they are emitted
    // ahead of the statement that uses them.
    std::string op(const std::string& kind, const MilWriter::Arguments& arguments, const std::string& type,
                   const Dims& dims) {
        return mil_.op(kind, arguments, type, dims);
    }
    // A scalar, as axis and step arguments need; lengths and counts use ints() instead, because
    // they are kept as one-element vectors.
    std::string i32(std::int64_t value) { return mil_.integer(value); }
    std::string ints(const std::vector<std::int64_t>& values) { return mil_.integers(values); }
    std::string f32(double value) { return mil_.real(value); }
    std::string binary(const std::string& kind, const std::string& x, const std::string& y, const std::string& type,
                       const Dims& dims) {
        return op(kind, {{"x", x}, {"y", y}}, type, dims);
    }
    // The one type name serves twice, as the dtype argument and as the declared type of the
    // result.
    std::string cast(const std::string& x, const std::string& type, const Dims& dims) {
        return op("cast", {{"x", x}, {"dtype", mil_.text(type)}}, type, dims);
    }
    // Dimension `axis` of `x`'s shape, as a one-element int32 vector.
    std::string dimension(const std::string& x, std::int64_t axis, std::int64_t rank) {
        const auto shape = op("shape", {{"x", x}}, "int32", {rank});
        return op("gather", {{"x", shape}, {"indices", ints({axis})}, {"axis", i32(0)}}, "int32", {1});
    }
    // Lengths travel as [1] vectors, while range_1d takes scalars, so range() passes its end
    // through here.
    std::string scalar(const std::string& vector) { return op("squeeze", {{"x", vector}}, "int32", {}); }
    // Counts from 0 in steps and leaves `end` out: end 480 with step 160 gives 0, 160, 320.
    std::string range(const std::string& end, std::int64_t step) {
        return op("range_1d", {{"end", scalar(end)}, {"start", i32(0)}, {"step", i32(step)}}, "int32", {unknown});
    }
    // `values` [n] padded with zeros to length `to` (a one-element vector).
    std::string padTo(const std::string& values, const std::string& length, const std::string& to) {
        // `to` must not be below `length`, or the padding amount would be negative. All of it goes
        // behind the values, as the leading amount is 0.
        const auto extra = binary("sub", to, length, "int32", {1});
        const auto amounts =
            op("concat", {{"values", "(" + ints({0}) + ", " + extra + ")"}, {"axis", i32(0)}}, "int32", {2});
        return op("pad", {{"x", values}, {"pad", amounts}}, "fp32", {unknown});
    }
    // `x` with its elements at positions ≥ `length` set to 0.
    std::string maskedBelow(const std::string& x, const std::string& positions, const std::string& length) {
        // The comparison becomes 1 or 0 and is multiplied in, which keeps the shape fixed whatever
        // the length is; a length of 0 clears everything.
        const auto inside = cast(binary("less", positions, length, "bool", {unknown}), "fp32", {unknown});
        return binary("mul", x, inside, "fp32", {unknown});
    }
    // Where endMask is true the given end is ignored and the slice runs to the end of that axis.
    // Axes with squeeze true are dropped, so `dims` must describe the shape after squeezing.
    std::string slice(const std::string& x, const Dims& begin, const Dims& end, const std::vector<bool>& endMask,
                      const std::vector<bool>& squeeze, const Dims& dims) {
        return op("slice_by_index",
                  {{"x", x},
                   {"begin", ints(begin)},
                   {"end", ints(end)},
                   {"end_mask", mil_.flags(endMask)},
                   {"squeeze_mask", mil_.flags(squeeze)}},
                  "fp32", dims);
    }
    // Takes `a` where the condition holds and `b` elsewhere, element by element. Both operands are
    // computed in full, so each has to be computable even for elements it does not supply.
    std::string select(const std::string& condition, const std::string& a, const std::string& b, const Dims& dims) {
        return op("select", {{"cond", condition}, {"a", a}, {"b", b}}, "fp32", dims);
    }

private:
    // Held by reference: the writer must outlive this object, and statements given to it directly
    // land in the same program.
    MilWriter& mil_;
};

// The mean of each 160-sample hop of the first audio_length samples: gives the hop means [hops]
// and the hop count audio_length / 160 + 1 (audio_length clamped into [0, N]).
std::pair<std::string, std::string> hopMeans(Program& p) {
    const auto n = p.dimension("audio_signal", 1, 2);
    // The extra hop means that even empty audio yields one hop. For N = 400 this gives 400 / 160 +
    // 1 = 3 hops.
    const auto hops =
        p.binary("add", p.binary("floor_div", n, p.ints({samplesPerHop}), "int32", {1}), p.ints({1}), "int32", {1});
    // Always more than N, so the padding amount is at least 1, and always a multiple of the hop
    // size, so the reshape into rows comes out even.
    const auto padded = p.binary("mul", hops, p.ints({samplesPerHop}), "int32", {1});
    // A negative audio_length counts as 0 and one beyond the buffer as N; everything below relies
    // on this clamped value.
    const auto length =
        p.binary("maximum", p.binary("minimum", "audio_length", n, "int32", {1}), p.ints({0}), "int32", {1});
    const auto flat = p.op("reshape", {{"x", "audio_signal"}, {"shape", p.ints({-1})}}, "fp32", {unknown});
    // Samples at or after the clamped length are cleared before summing, so leftover content in
    // the buffer cannot reach a mean.
    const auto signal = p.maskedBelow(p.padTo(flat, n, padded), p.range(padded, 1), length);
    const auto grid =
        p.op("reshape", {{"x", signal}, {"shape", p.ints({-1, samplesPerHop})}}, "fp32", {unknown, samplesPerHop});
    const auto sums = p.op("reduce_sum", {{"x", grid}, {"axes", p.ints({1})}}, "fp32", {unknown});
    // Real samples left from the start of each hop. With N = 400 and length 200 this is 200, 40,
    // -120, which the clip turns into divisors 160, 40 and 1.
    const auto remaining =
        p.cast(p.binary("sub", length, p.range(padded, samplesPerHop), "int32", {unknown}), "fp32", {unknown});
    // The lower bound of 1 prevents a division by zero in hops past the audio; their sum is 0, so
    // their mean stays 0. A partly filled hop is divided by its real samples only, so padding does
    // not dilute its value.
    const auto counts =
        p.op("clip", {{"x", remaining}, {"alpha", p.f32(1)}, {"beta", p.f32(samplesPerHop)}}, "fp32", {unknown});
    const auto means = p.binary("real_div", sums, counts, "fp32", {unknown});
    // Counts from the real length and not from N: length 200 gives 2 valid hops even when the
    // buffer spans 3.
    const auto valid = p.binary("add", p.binary("floor_div", length, p.ints({samplesPerHop}), "int32", {1}),
                                p.ints({1}), "int32", {1});
    return {means, valid};
}

// Encoder frames from hop values [hops] of which the first `valid` count: every eight hops make
// one frame whose vector carries the code of TdtScriptedAudio.hpp. Gives encoder and encoder_length.
void writeEncoderFrames(Program& p, const std::string& hopValues, const std::string& hopCount, const std::string& valid,
                        const TdtBundleSpec& spec) {
    const std::int64_t h = spec.encoderHiddenSize;
    // `valid` may be a model input such as mel_length, so it is brought into [0, hopCount] before
    // it is used as a mask or a length.
    const auto clampedValid =
        p.binary("maximum", p.binary("minimum", valid, hopCount, "int32", {1}), p.ints({0}), "int32", {1});
    const auto values = p.maskedBelow(hopValues, p.range(hopCount, 1), clampedValid);
    // Rounds up, so a last group of fewer than eight hops still makes a frame: 9 hops give 2
    // frames, and the padding then fills the second one to 16 hops.
    const auto frames = p.binary("floor_div", p.binary("add", hopCount, p.ints({hopsPerFrame - 1}), "int32", {1}),
                                 p.ints({hopsPerFrame}), "int32", {1});
    const auto padded = p.padTo(values, hopCount, p.binary("mul", frames, p.ints({hopsPerFrame}), "int32", {1}));
    const auto grid =
        p.op("reshape", {{"x", padded}, {"shape", p.ints({-1, hopsPerFrame})}}, "fp32", {unknown, hopsPerFrame});
    // Column j of the grid, that is hop j of every frame at once. The row axis is open-ended
    // because the frame count is known only at run time.
    const auto hop = [&](std::int64_t j) {
        return p.slice(grid, {0, j}, {0, j + 1}, {true, false}, {false, true}, {unknown});
    };
    // Both the first and the last hop must be loud enough, so a frame cut short by the valid
    // length counts as silent. With 12 valid hops, frame 1 keeps its hops 0 to 3 but its hop 7 is
    // cleared to 0.
    const auto spoken = p.op("logical_and",
                             {{"x", p.binary("greater_equal", hop(0), p.f32(0.25), "bool", {unknown})},
                              {"y", p.binary("greater_equal", hop(7), p.f32(0.25), "bool", {unknown})}},
                             "bool", {unknown});
    // round(v · scale) − 1: the code a hop value carries (exact, so rounding has no ties)
    const auto code = [&](const std::string& v, double scale) {
        const auto scaled =
            p.op("round", {{"x", p.binary("mul", v, p.f32(scale), "fp32", {unknown})}}, "fp32", {unknown});
        return p.binary("sub", scaled, p.f32(1), "fp32", {unknown});
    };
    const auto kind = p.cast(spoken, "fp32", {unknown});
    // The floor of 0 keeps a spoken frame's token from being negative, so -1 in this column marks
    // silence only.
    const auto token =
        p.select(spoken, p.binary("maximum", code(hop(1), 16384), p.f32(0), "fp32", {unknown}), p.f32(-1), {unknown});
    // For silence, bin 1 and probability 1 are the same values the joint gives out for a silent
    // frame.
    const auto bin = p.select(spoken, code(hop(2), 16), p.f32(1), {unknown});
    const auto probability = p.select(spoken, hop(3), p.f32(1), {unknown});
    // May be -1 in a spoken frame too, when the hop carries no code; the joint tests for >= 0
    // before it uses this or the alternative.
    const auto second = p.select(spoken, code(hop(4), 16384), p.f32(-1), {unknown});
    const auto alternative = p.select(spoken, code(hop(5), 16384), p.f32(-1), {unknown});
    const auto index = p.cast(p.range(frames, 1), "fp32", {unknown});
    // Joins per-frame vectors as the columns of a [frames, n] matrix. The order of the list fixes
    // the element numbers that writeJoint reads, so the two must change together.
    const auto columns = [&](const std::vector<std::string>& list) {
        std::string tuple = "(";
        for (std::size_t i = 0; i < list.size(); ++i)
            tuple += (i ? ", " : "") + list[i];
        return p.op("stack", {{"values", tuple + ")"}, {"axis", p.i32(1)}}, "fp32",
                    {unknown, static_cast<std::int64_t>(list.size())});
    };
    const auto head = columns({kind, token, bin, probability, second, alternative, index});
    // Seven leading and two trailing columns leave h - 9 zeros between them, 1015 for a hidden
    // size of 1024; a hidden size below 9 cannot work. The shape is assembled at run time because
    // the frame count is.
    const auto zeroShape =
        p.op("concat", {{"values", "(" + frames + ", " + p.ints({h - 9}) + ")"}, {"axis", p.i32(0)}}, "int32", {2});
    const auto zeros = p.op("fill", {{"shape", zeroShape}, {"value", p.f32(0)}}, "fp32", {unknown, h - 9});
    const auto vectors = p.op(
        "concat", {{"values", "(" + head + ", " + zeros + ", " + columns({kind, token}) + ")"}, {"axis", p.i32(1)}},
        "fp32", {unknown, h});
    // The vectors are built with time first, so only the [1, H, T] layout needs the transpose.
    const auto laidOut = spec.encoderTimeMajor
                             ? vectors
                             : p.op("transpose", {{"x", vectors}, {"perm", p.ints({1, 0})}}, "fp32", {h, unknown});
    // Written raw because the output needs the exact name that returns() lists; expand_dims adds
    // the leading batch axis.
    p.mil().raw(
        testsupport::mil::tensorType("fp32", spec.encoderTimeMajor ? Dims{1, unknown, h} : Dims{1, h, unknown}) +
        " encoder = expand_dims(axes = " + p.ints({0}) + ", x = " + laidOut + ")[name = string(\"encoder\")];");
    // Also rounds up, so 12 valid hops report 2 frames although the second one is silent.
    const auto length = p.binary("floor_div", p.binary("add", clampedValid, p.ints({hopsPerFrame - 1}), "int32", {1}),
                                 p.ints({hopsPerFrame}), "int32", {1});
    p.mil().raw("tensor<int32, [1]> encoder_length = minimum(x = " + length + ", y = " + frames +
                ")[name = string(\"encoder_length\")];");
    p.mil().returns({"encoder", "encoder_length"});
}

std::filesystem::path writePreprocessor(const std::filesystem::path& folder, const TdtBundleSpec& spec) {
    MilWriter mil;
    Program p(mil);
    mil.input("audio_signal", "fp32", {1, unknown});
    mil.input("audio_length", "int32", {1});
    const auto [means, valid] = hopMeans(p);
    // The fused model feeds the hop means straight into the encoder step, which also declares the
    // program's outputs, so only the writing is left to do here.
    if (spec.fusedFrontEnd) {
        const auto hops = p.dimension(means, 0, 1);
        writeEncoderFrames(p, means, hops, valid, spec);
        return mil.write(folder, "Preprocessor");
    }
    const std::int64_t channels = spec.melChannels;
    const auto hops = p.dimension(means, 0, 1);
    // The script travels in channel 0 alone; the other channels - 1 rows are zeros that give the
    // mel its full width.
    const auto zeroShape = p.op(
        "concat", {{"values", "(" + p.ints({channels - 1}) + ", " + hops + ")"}, {"axis", p.i32(0)}}, "int32", {2});
    const auto zeros = p.op("fill", {{"shape", zeroShape}, {"value", p.f32(0)}}, "fp32", {channels - 1, unknown});
    const auto row = p.op("expand_dims", {{"x", means}, {"axes", p.ints({0})}}, "fp32", {1, unknown});
    const auto rows =
        p.op("concat", {{"values", "(" + row + ", " + zeros + ")"}, {"axis", p.i32(0)}}, "fp32", {channels, unknown});
    mil.raw("tensor<fp32, [1, " + std::to_string(channels) + ", ?]> mel = expand_dims(axes = " + p.ints({0}) +
            ", x = " + rows + ")[name = string(\"mel\")];");
    mil.raw("tensor<int32, [1]> mel_length = identity(x = " + valid + ")[name = string(\"mel_length\")];");
    mil.returns({"mel", "mel_length"});
    return mil.write(folder, "Preprocessor");
}

std::filesystem::path writeEncoder(const std::filesystem::path& folder, const std::string& name,
                                   const TdtBundleSpec& spec) {
    MilWriter mil;
    Program p(mil);
    mil.input("mel", "fp32", {1, spec.melChannels, unknown});
    mil.input("mel_length", "int32", {1});
    // Takes batch 0 and channel 0 over all hops and squeezes both axes away, which restores the
    // vector of hop values the preprocessor put there.
    const auto hopValues = p.slice("mel", {0, 0, 0}, {1, 1, 0}, {false, false, true}, {true, true, false}, {unknown});
    writeEncoderFrames(p, hopValues, p.dimension("mel", 2, 3), "mel_length", spec);
    return mil.write(folder, name);
}

// A one-hot constant of `dims` with 1 at the row-major positions given.
std::string oneHot(MilWriter& mil, const Dims& dims, const std::vector<std::int64_t>& positions) {
    // Each position must be below the product of the dims, since it indexes the value list
    // directly.
    std::int64_t count = 1;
    for (const auto d : dims)
        count *= d;
    std::vector<double> values(static_cast<std::size_t>(count), 0.0);
    for (const auto at : positions)
        values[static_cast<std::size_t>(at)] = 1;
    return mil.constant("fp32", dims, values);
}

std::filesystem::path writeDecoder(const std::filesystem::path& folder, const std::string& name,
                                   const TdtBundleSpec& spec) {
    MilWriter mil;
    Program p(mil);
    const Dims state{spec.decoderLayers, 1, decoderWidth};
    mil.input("targets", "int32", {1, 1});
    mil.input("target_length", "int32", {1});
    mil.input("h_in", "fp32", state);
    mil.input("c_in", "fp32", state);
    // A mask with 1 only at element 0 of layer 0; adding it to h_in raises that element by one per
    // run and leaves the rest of the state alone.
    const auto first = oneHot(mil, state, {0});
    const auto target =
        p.op("reshape", {{"x", p.cast("targets", "fp32", {1, 1})}, {"shape", p.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    mil.raw("tensor<fp32, [" + std::to_string(spec.decoderLayers) + ", 1, 640]> h_out = add(x = h_in, y = " + first +
            ")[name = string(\"h_out\")];");
    // Element 0 is cleared first and the target added after, so c_out replaces the old value there
    // instead of accumulating it.
    const auto kept = p.binary("mul", "c_in", p.binary("sub", p.f32(1), first, "fp32", state), "fp32", state);
    mil.raw("tensor<fp32, [" + std::to_string(spec.decoderLayers) + ", 1, 640]> c_out = add(x = " + kept +
            ", y = " + p.binary("mul", first, target, "fp32", state) + ")[name = string(\"c_out\")];");
    // decoder: the target at elements 0 and 639, h_in[0] + 1 at element 1
    const Dims shape = spec.decoderHiddenLast ? Dims{1, 1, decoderWidth} : Dims{1, decoderWidth, 1};
    // Computes the same count as h_out's element 0. For target 41 and h_in[0] = 2, the decoder
    // output starts 41, 3, 0 and ends with 41.
    const auto runs =
        p.binary("add", p.slice("h_in", {0, 0, 0}, {1, 1, 1}, {false, false, false}, {false, false, false}, {1, 1, 1}),
                 p.f32(1), "fp32", {1, 1, 1});
    const auto ends = p.binary("mul", oneHot(mil, shape, {0, decoderWidth - 1}), target, "fp32", shape);
    const auto decoder =
        p.binary("add", ends, p.binary("mul", oneHot(mil, shape, {1}), runs, "fp32", shape), "fp32", shape);
    // Only the exact text "float16" selects half precision; anything else gives fp32.
    const auto type = spec.decoderOutputDataType == "float16" ? "fp16" : "fp32";
    mil.raw(testsupport::mil::tensorType(type, shape) + " decoder = cast(dtype = " + mil.text(type) +
            ", x = " + decoder + ")[name = string(\"decoder\")];");
    mil.returns({"decoder", "h_out", "c_out"});
    return mil.write(folder, name);
}

// The joint's decision as TdtScriptedAudio.hpp states it.
std::filesystem::path writeJoint(const std::filesystem::path& folder, const std::string& name,
                                 const TdtBundleSpec& spec) {
    MilWriter mil;
    Program p(mil);
    mil.input("encoder_step", "fp32", {1, spec.encoderHiddenSize, 1});
    mil.input("decoder_step", "fp32", {1, decoderWidth, 1});
    const Dims one{1, 1, 1};
    // Reads one element as a [1, 1, 1] tensor; no axis is squeezed, so all the values below
    // combine without reshaping.
    const auto element = [&](const std::string& x, std::int64_t i) {
        return p.slice(x, {0, i, 0}, {1, i + 1, 1}, {false, false, false}, {false, false, false}, one);
    };
    const auto kind = element("encoder_step", 0), token = element("encoder_step", 1), bin = element("encoder_step", 2);
    const auto probability = element("encoder_step", 3), second = element("encoder_step", 4),
               alternative = element("encoder_step", 5);
    // The decoder echoes its target at element 0, so this is the token that was last fed to it.
    const auto last = element("decoder_step", 0);
    const auto blank = p.f32(spec.blankId);
    // Kind is 1 or 0, and the threshold halfway between avoids an exact float comparison.
    const auto silent = p.binary("less", kind, p.f32(0.5), "bool", one);
    const auto blankToken = p.binary("equal", token, blank, "bool", one);
    const auto fresh = p.binary("not_equal", last, token, "bool", one);
    const auto secondUsable = p.op("logical_and",
                                   {{"x", p.binary("greater_equal", second, p.f32(0), "bool", one)},
                                    {"y", p.binary("not_equal", second, last, "bool", one)}},
                                   "bool", one);
    // Innermost first: the last token again gives the second token (bin 0) if usable, else blank.
    auto decided = p.select(secondUsable, second, blank, one);
    // Each later pair of selects overrides the earlier ones, so the priority is silence, scripted
    // blank, new token, then second token; moving a pair changes the outcome. For a frame with
    // token 41, bin 2 and second 50, last token 7 gives 41 with bin 2, while last token 41 gives
    // 50 with bin 0. Without a second token the latter gives blank with bin 1.
    auto duration = p.select(secondUsable, p.f32(0), p.f32(1), one);
    decided = p.select(fresh, token, decided, one);
    duration = p.select(fresh, bin, duration, one);
    decided = p.select(blankToken, blank, decided, one);
    // A blank scripted in a spoken frame keeps its own bin, unlike silence, which always gives bin
    // 1.
    duration = p.select(blankToken, bin, duration, one);
    decided = p.select(silent, blank, decided, one);
    duration = p.select(silent, p.f32(1), duration, one);
    // Depends on silence alone: a spoken frame reports its scripted probability even when the
    // second token or blank was chosen.
    const auto probabilityOut = p.select(silent, p.f32(1), probability, one);
    mil.raw("tensor<int32, [1, 1, 1]> token_id = cast(dtype = " + mil.text("int32") + ", x = " + decided +
            ")[name = string(\"token_id\")];");
    mil.raw("tensor<fp32, [1, 1, 1]> token_prob = identity(x = " + probabilityOut +
            ")[name = string(\"token_prob\")];");
    mil.raw("tensor<int32, [1, 1, 1]> duration = cast(dtype = " + mil.text("int32") + ", x = " + duration +
            ")[name = string(\"duration\")];");
    std::vector<std::string> outputs{"token_id", "token_prob", "duration"};
    if (spec.topK > 0) {
        const std::int64_t k = spec.topK;
        // Without a scripted alternative the runner-up slot holds the blank id, so -1 never shows
        // up among the candidates.
        const auto runnerUp =
            p.select(p.binary("greater_equal", alternative, p.f32(0), "bool", one), alternative, blank, one);
        std::string ids = "(" + p.op("reshape", {{"x", decided}, {"shape", p.ints({1})}}, "fp32", {1});
        // The list is cut or filled to exactly k entries: the decision, the runner-up, then
        // blanks. For k = 4, decision 41, alternative 50 and blank 8192 it is 41, 50, 8192, 8192.
        if (k > 1) ids += ", " + p.op("reshape", {{"x", runnerUp}, {"shape", p.ints({1})}}, "fp32", {1});
        if (k > 2)
            ids += ", " +
                   mil.constant("fp32", {k - 2}, std::vector<double>(static_cast<std::size_t>(k - 2), spec.blankId));
        const auto joined = p.op("concat", {{"values", ids + ")"}, {"axis", p.i32(0)}}, "fp32", {k});
        mil.raw("tensor<int32, [" + std::to_string(k) + "]> top_k_ids = cast(dtype = " + mil.text("int32") +
                ", x = " + joined + ")[name = string(\"top_k_ids\")];");
        // May differ from k on purpose, which leaves ids and logits with unequal lengths.
        const auto logitCount = spec.topKLogitCount.value_or(spec.topK);
        std::vector<double> logits;
        logits.reserve(static_cast<std::size_t>(logitCount));
        // Falls from 2 to 1 and then stays at 0, so the decision ranks above the runner-up and
        // both rank above the filler.
        for (int i = 0; i < logitCount; ++i)
            logits.push_back(std::max(0, 2 - i));
        mil.raw("tensor<fp32, [" + std::to_string(logitCount) + "]> top_k_logits = identity(x = " +
                mil.constant("fp32", {logitCount}, logits) + ")[name = string(\"top_k_logits\")];");
        outputs.insert(outputs.end(), {"top_k_ids", "top_k_logits"});
    }
    mil.returns(outputs);
    return mil.write(folder, name);
}

} // namespace

std::filesystem::path writeTdtMlProgramBundle(const std::filesystem::path& folder, const TdtBundleSpec& spec) {
    testsupport::mil::registerMLProgramFormat();
    // The writers take a model name without its extension: "JointDecisionv3.mlmodelc" becomes
    // "JointDecisionv3". The preprocessor's name is fixed, as the spec has no field for it.
    const auto stem = [](const std::string& fileName) { return std::filesystem::path(fileName).stem().string(); };
    writePreprocessor(folder, spec);
    // A fused preprocessor already yields encoder frames, so its bundle has no encoder model.
    if (!spec.fusedFrontEnd) writeEncoder(folder, stem(spec.encoderFileName), spec);
    writeDecoder(folder, stem(spec.decoderFileName), spec);
    writeJoint(folder, stem(spec.jointFileName), spec);
    writeVocabulary(folder / spec.vocabularyFileName, spec);
    return folder;
}

} // namespace testsupport::tdt
