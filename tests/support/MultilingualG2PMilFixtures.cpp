/*
 * Writes a small working encoder and decoder as ML Program bundles that copy a word byte by byte
 * with ASCII letters upper-cased, and computes the ids they should generate.
 * MultilingualG2PMilNetwork::write builds the two graphs, while decode repeats their arithmetic in
 * plain loops without reading the bundles. Both sides share the constants and the byte mapping at
 * the top, but the attention and end rule are written twice, so a change to one needs the same
 * change in the other.
 */
#include "tests/support/MultilingualG2PMilFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport::tts {
namespace {

using mil::MilWriter;

constexpr int vocabulary = 384;
constexpr int byteOffset = 3;
constexpr int endId = 1;
constexpr int prefixBytes = 7; // "<fra>: "
// Cap on decode's loop: a longer word is cut off after this many ids.
constexpr int maximumSteps = 128;
// A neighbour one position away gets about exp(-20), or 2e-9, of the attended byte's weight, so
// the attention is one-hot in practice.
constexpr double sharpness = 20; // per position of distance from the attended byte
// Attention weights sum to 1, so no byte's logit can exceed about 1 and 10 wins clearly.
constexpr double endScore = 10;  // the end id's logit past the word
constexpr std::int64_t n = -1, L = -1;
const std::string f = "fp32";

// The byte each id stands for, upper-cased when it is an ASCII letter; other ids map to themselves.
int mapped(int id) {
    // For 'a', id 100 is byte 97, and 100 - 32 = 68 is the id of 'A'. Ids below the offset give
    // negative bytes and pass through unchanged.
    const int byte = id - byteOffset;
    return byte >= 'a' && byte <= 'z' ? id - ('a' - 'A') : id;
}

// Row-major identity matrix; gathering its rows by id turns each id into a one-hot row.
std::vector<double> identity() {
    std::vector<double> values(static_cast<std::size_t>(vocabulary * vocabulary));
    for (int i = 0; i < vocabulary; ++i)
        values[static_cast<std::size_t>(i * vocabulary + i)] = 1;
    return values;
}

std::vector<double> byteMap() { // linear weight: output o from input i
    std::vector<double> values(static_cast<std::size_t>(vocabulary * vocabulary));
    // Each input column holds a single 1. Column 100 ('a') has it in row 68, which column 68 ('A')
    // uses as well, so both cases add into the same output.
    for (int i = 0; i < vocabulary; ++i)
        values[static_cast<std::size_t>(mapped(i) * vocabulary + i)] = 1;
    return values;
}

std::string positions(MilWriter& mil, const std::string& ids, std::int64_t length) {
    // Comparing with -1 is true for any real id, which yields a row of ones as long as the input;
    // its running sum numbers the positions although the length is open at build time.
    const auto ones = mil.op("cast",
                             {{"x", mil.op("greater_equal", {{"x", ids}, {"y", mil.integer(-1)}}, "bool", {1, length})},
                              {"dtype", mil.text(f)}},
                             f, {1, length});
    return mil.op("cumsum", {{"x", ones}, {"axis", mil.integer(1)}}, f, {1, length}); // 1, 2, ...
}

void writeBundle(const MilWriter& mil, const std::filesystem::path& folder, const std::string& name) {
    const auto bundle = mil.write(folder, name);
    mil::writeFile(bundle / "analytics" / "coremldata.bin", std::string(4, '\0'));
}

} // namespace

void MultilingualG2PMilNetwork::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        const auto ids = mil.input("input_ids", "int32", {1, n});
        const auto mask = mil.input("attention_mask", "int32", {1, n});
        const auto rows = mil.op(
            "gather",
            {{"x", mil.constant(f, {vocabulary, vocabulary}, identity())}, {"indices", ids}, {"axis", mil.integer(0)}},
            f, {1, n, vocabulary});
        // The added last axis lets the mask broadcast over the 384 columns, so masked bytes become
        // zero rows.
        const auto valid = mil.op(
            "expand_dims",
            {{"x", mil.op("cast", {{"x", mask}, {"dtype", mil.text(f)}}, f, {1, n})}, {"axes", mil.integers({2})}}, f,
            {1, n, 1});
        mil.named("last_hidden_state", "mul", {{"x", rows}, {"y", valid}}, f, {1, n, vocabulary});
        mil.returns({"last_hidden_state"});
        mil.metadata("model", "byte copier");
        writeBundle(mil, folder, "MultilingualG2PEncoder");
    }
    {
        MilWriter mil;
        const auto ids = mil.input("decoder_input_ids", "int32", {1, L});
        const auto states = mil.input("encoder_hidden_states", f, {1, n, vocabulary});
        const auto mask = mil.input("encoder_attention_mask", "int32", {1, n});
        const auto valid = mil.op("cast", {{"x", mask}, {"dtype", mil.text(f)}}, f, {1, n});
        // Position 1 plus the prefix gives 8, the first byte of the word.
        const auto target = mil.op("add", {{"x", positions(mil, ids, L)}, {"y", mil.real(prefixBytes)}}, f, {1, L});
        // Keys count valid bytes from 1. Trailing padding repeats the last key and would tie with
        // the last valid byte, which is why the scores also take a validity mask.
        const auto keys = mil.op("cumsum", {{"x", valid}, {"axis", mil.integer(1)}}, f, {1, n});
        // Shapes [1, 1, n] and [1, L, 1] broadcast to one distance per pair of decoder position
        // and byte.
        const auto distance = mil.op(
            "abs",
            {{"x", mil.op("sub",
                          {{"x", mil.op("expand_dims", {{"x", keys}, {"axes", mil.integers({1})}}, f, {1, 1, n})},
                           {"y", mil.op("expand_dims", {{"x", target}, {"axes", mil.integers({2})}}, f, {1, L, 1})}},
                          f, {1, L, n})}},
            f, {1, L, n});
        const auto scores = mil.op("add",
                                   {{"x", mil.op("mul", {{"x", distance}, {"y", mil.real(-sharpness)}}, f, {1, L, n})},
                                    {"y", mil::writeValidityMask(mil, valid, {1, n})}},
                                   f, {1, L, n});
        const auto weights = mil.op("softmax", {{"x", scores}, {"axis", mil.integer(-1)}}, f, {1, L, n});
        const auto attended = mil.op("matmul", {{"x", weights}, {"y", states}}, f, {1, L, vocabulary});
        const auto bytes =
            mil.op("linear", {{"x", attended}, {"weight", mil.constant(f, {vocabulary, vocabulary}, byteMap())}}, f,
                   {1, L, vocabulary});
        // the end id scores once the attended position is past the word
        const auto count =
            mil.op("reduce_sum", {{"x", valid}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}}, f, {1, 1});
        // For "<fra>: ab" the count is 9: targets 8 and 9 attend to the letters, and 10 is past
        // them. The attention then falls back on the last byte, so the end id has to outscore it.
        const auto past = mil.op(
            "cast", {{"x", mil.op("greater", {{"x", target}, {"y", count}}, "bool", {1, L})}, {"dtype", mil.text(f)}},
            f, {1, L});
        std::vector<double> endRow(vocabulary);
        endRow[endId] = endScore;
        const auto end = mil.op("mul",
                                {{"x", mil.op("expand_dims", {{"x", past}, {"axes", mil.integers({2})}}, f, {1, L, 1})},
                                 {"y", mil.constant(f, {1, 1, vocabulary}, endRow)}},
                                f, {1, L, vocabulary});
        mil.named("logits", "add", {{"x", bytes}, {"y", end}}, f, {1, L, vocabulary});
        mil.returns({"logits"});
        mil.metadata("model", "byte copier");
        writeBundle(mil, folder, "MultilingualG2PDecoder");
    }
}

std::vector<std::int32_t> MultilingualG2PMilNetwork::decode(const std::string& text) const {
    // For "<fra>: ab" the targets 8, 9 and 10 give 68, 69 and the end id, so the result is {68,
    // 69}. The text needs at least one byte, since the top score is taken from a non-empty list.
    std::vector<int> input;
    for (const unsigned char byte : text)
        input.push_back(byte + byteOffset);
    const auto count = static_cast<double>(input.size());
    std::vector<std::int32_t> generated;
    for (int step = 0; step < maximumSteps; ++step) {
        // the last decoder position, 1 + the ids generated so far
        const double target = static_cast<double>(generated.size() + 1) + prefixBytes;
        std::vector<double> scores;
        for (std::size_t j = 0; j < input.size(); ++j)
            scores.push_back(-sharpness * std::abs(static_cast<double>(j + 1) - target));
        const double top = *std::max_element(scores.begin(), scores.end());
        double total = 0;
        // Subtracting the top score makes the largest term exp(0) = 1, so the total cannot
        // underflow to zero however distant the bytes are.
        for (auto& s : scores)
            total += (s = std::exp(s - top));
        std::vector<double> logits(vocabulary, 0.0);
        // Accumulates rather than assigns, because several bytes can map to the same id.
        for (std::size_t j = 0; j < input.size(); ++j)
            logits[static_cast<std::size_t>(mapped(input[j]))] += scores[j] / total;
        if (target > count) logits[endId] += endScore;
        int best = 0;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (int i = 0; i < vocabulary; ++i) {
            // The strict comparison gives a tie to the lowest id.
            if (logits[static_cast<std::size_t>(i)] > bestValue) {
                best = i;
                bestValue = logits[static_cast<std::size_t>(i)];
            }
        }
        // Leaves before the push, which keeps the end id out of the result.
        if (best == endId) break;
        generated.push_back(best);
    }
    return generated;
}

} // namespace testsupport::tts
