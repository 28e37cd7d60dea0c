#include "Lextide/src/fst/engine.hpp"
#include "Lextide/src/fst/mod.hpp"
#include "Lextide/src/fst/openfst/Gzip.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace lextide::fst {

namespace {

constexpr float notFinal = std::numeric_limits<float>::infinity();

// A machine that reads `input` and writes `output` byte by byte (padded with epsilons).
Machine line(std::string_view input, std::string_view output, float weight = 0) {
    Machine machine;
    auto state = machine.addState(notFinal);
    machine.start = state;
    for (std::size_t i = 0; i < std::max(input.size(), output.size()); ++i) {
        const auto next = machine.addState(notFinal);
        const std::uint32_t in = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        const std::uint32_t out = i < output.size() ? static_cast<unsigned char>(output[i]) : 0;
        machine.arcs[state].push_back({in, out, i == 0 ? weight : 0.0f, next});
        state = next;
    }
    machine.finalWeights[state] = 0;
    return machine;
}

std::optional<std::string> apply(const Machine& machine, std::string_view text) {
    return engine::apply(Grammar::fromMachine(machine), text);
}

std::string member(const Machine& machine) { return gzip(Grammar::fromMachine(machine).toBinary(), "test.fst"); }

} // namespace

TEST(FstEngine, BestPathOutput) {
    EXPECT_EQ(apply(line("abc", "xyz"), "abc"), "xyz");
    EXPECT_EQ(apply(line("abc", "xyz"), "abd"), std::nullopt);
    EXPECT_EQ(apply(line("abc", "xyz"), "ab"), std::nullopt);
    // A character of three bytes is three arcs: "€" is E2 82 AC.
    EXPECT_EQ(apply(line("\u20AC", "E"), "\u20AC"), "E");
    // Output bytes that are no UTF-8 read as U+FFFD.
    EXPECT_EQ(apply(line("a", "\xFF"), "a"), "\uFFFD");
    // An output of epsilons alone is no result; so is the empty text without output.
    EXPECT_EQ(apply(line("a", ""), "a"), std::nullopt);
    EXPECT_EQ(apply(line("", ""), ""), std::nullopt);
    EXPECT_EQ(apply(line("", "x"), ""), "x");
}

TEST(FstEngine, TiesAndWeights) {
    // Two final states of equal total weight: the lower-numbered one gives the output (the
    // search runs on the composed machine as it is numbered, so it is shown on one directly).
    Machine tie;
    tie.start = tie.addState(notFinal);
    const auto first = tie.addState(0);
    const auto second = tie.addState(0);
    tie.arcs[0] = {{'a', 'x', 1, second}, {'a', 'y', 1, first}};
    EXPECT_EQ(engine::best_path_output(tie), "y");
    // Two paths of equal weight into one state: the one relaxed first keeps it.
    Machine merge;
    merge.start = merge.addState(notFinal);
    const auto end = merge.addState(0);
    merge.arcs[0] = {{'a', 'p', 1, end}, {'a', 'q', 1, end}};
    EXPECT_EQ(engine::best_path_output(merge), "p");

    // A path through a negative weight beats a cheaper-looking direct one.
    Machine negative;
    negative.start = negative.addState(notFinal);
    const auto last = negative.addState(0);
    const auto middle = negative.addState(notFinal);
    negative.arcs[0] = {{'a', 'd', 0.5, last}, {'a', 'n', 5, middle}};
    negative.arcs[middle] = {{'b', 'b', -10, last}};
    negative.arcs[last] = {{'b', 'e', 0, last}};
    EXPECT_EQ(apply(negative, "ab"), "nb");
}

TEST(FstEngine, NoStartOrACycleGivesNothing) {
    auto noStart = line("a", "x");
    noStart.start.reset();
    EXPECT_EQ(apply(noStart, "a"), std::nullopt);

    // Writing x's without reading leaves a cycle in the composed machine.
    Machine cyclic;
    cyclic.start = cyclic.addState(notFinal);
    const auto end = cyclic.addState(0);
    cyclic.arcs[0] = {{'a', 'a', 0, end}};
    cyclic.arcs[end] = {{0, 'x', -1, end}};
    EXPECT_EQ(apply(cyclic, "a"), std::nullopt);

    Machine loop;
    loop.start = loop.addState(notFinal);
    loop.addState(0);
    loop.arcs[0] = {{'a', 'a', 0, 1}};
    loop.arcs[1] = {{0, 0, -1, 0}};
    EXPECT_EQ(engine::best_path_output(loop), std::nullopt);
}

TEST(FstLoader, ReadsGzippedOpenFstMachines) {
    std::string_view failure;
    auto grammar = read_gz(member(line("abc", "xyz")), failure);
    ASSERT_TRUE(grammar);
    EXPECT_EQ(engine::apply(*grammar, "abc"), "xyz");

    // A start of -1 loads, and applying it gives nothing.
    auto noStart = line("a", "x");
    noStart.start.reset();
    auto startless = read_gz(member(noStart), failure);
    ASSERT_TRUE(startless);
    EXPECT_EQ(engine::apply(*startless, "a"), std::nullopt);
}

TEST(FstLoader, RefusesBadMembersWithTheirMessages) {
    const auto good = Grammar::fromMachine(line("a", "x")).toBinary();
    auto corrupt = gzip(good, "test.fst");
    corrupt[corrupt.size() - 6] ^= 0x5A; // inside the CRC-32 of the trailer
    auto wrongVersion = good;
    // After the magic (4), "vector" (4 + 6) and "standard" (4 + 8) comes the version.
    wrongVersion[26] = 1;
    auto wrongType = good;
    wrongType[8] = 'V';
    struct Case {
        std::string member;
        std::string_view message;
    };
    for (const auto& [bytes, message] :
         {Case{corrupt, "bundled grammar is valid gzip"}, Case{"not gzip", "bundled grammar is valid gzip"},
          Case{gzip(wrongVersion, "v.fst"), "bundled grammar is valid OpenFST binary"},
          Case{gzip(wrongType, "t.fst"), "bundled grammar is valid OpenFST binary"},
          Case{gzip(good.substr(0, 40), "short.fst"), "bundled grammar is valid OpenFST binary"}}) {
        std::string_view failure;
        EXPECT_EQ(read_gz(bytes, failure), std::nullopt);
        EXPECT_EQ(failure, message);
    }
}

TEST(FstLoaderDeathTest, StopsOnABadBundledGrammar) {
    const auto good = Grammar::fromMachine(line("a", "x")).toBinary();
    auto corrupt = gzip(good, "test.fst");
    corrupt[corrupt.size() - 6] ^= 0x5A;
    auto version1 = good;
    version1[26] = 1;
    const auto oldVersion = gzip(version1, "test.fst");
    auto load = [](const std::string& bytes) {
        load_gz(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    EXPECT_DEATH(load(corrupt), "bundled grammar is valid gzip");
    EXPECT_DEATH(load(oldVersion), "bundled grammar is valid OpenFST binary");
}

} // namespace lextide::fst
