#include "platform/accelerate/HalfConverter.hpp"

#include "tests/support/KernelForms.hpp"
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using platform::accelerate::HalfConverter;

namespace {

std::vector<std::uint16_t> everyHalf() {
    std::vector<std::uint16_t> halves(1 << 16);
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits)
        halves[bits] = static_cast<std::uint16_t>(bits);
    return halves;
}

std::vector<float> widened(const HalfConverter& converter, const std::vector<std::uint16_t>& halves) {
    std::vector<float> floats(halves.size());
    converter.toFloat(halves.data(), halves.size(), floats.data());
    return floats;
}

// Floats where narrowing can go wrong: every half's own value, every midpoint between two
// neighbouring halves (the ties, subnormal ones included) and the floats just beside it, the
// overflow edge, infinities, float subnormals and NaNs with their payloads.
std::vector<float> roundingEdges() {
    const auto halves = widened(HalfConverter::portable(), everyHalf());
    std::vector<float> edges;
    for (std::uint32_t bits = 0; bits < 0x7C00; ++bits) {
        for (const float sign : {1.0f, -1.0f}) {
            const float low = sign * halves[bits];
            const float high = sign * halves[bits + 1]; // the next half up (0x7C00: infinity)
            const float middle = bits + 1 == 0x7C00 ? sign * 65520.0f : (low + high) / 2;
            edges.insert(edges.end(), {low, middle, std::nextafter(middle, low), std::nextafter(middle, high)});
        }
    }
    for (const std::uint32_t bits :
         {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FBFFFFFu, 0xFFC12345u, 0x7F802000u,
          0x00000001u, 0x80400000u, 0x007FFFFFu, 0x477FE000u, 0x477FEFFFu, 0x477FF000u, 0x7F7FFFFFu})
        edges.push_back(std::bit_cast<float>(bits));
    return edges;
}

std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits;
    for (const float v : values)
        bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
}

// "" when both lists hold the same bits, else where and how they first differ (a whole-list
// comparison would print thousands of values).
template <class T> std::string firstDifference(const std::vector<T>& actual, const std::vector<T>& expected) {
    if (actual.size() != expected.size()) return "the lists differ in length";
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i])
            return "at " + std::to_string(i) + ": " + std::to_string(actual[i]) + " where " +
                   std::to_string(expected[i]) + " was expected";
    }
    return "";
}

// Runs `work` over the whole list (the vector loop) and over a list one shorter starting one
// in (so the tail loop gets its part too), and gives both results one after the other.
template <class In, class Out, class Work> std::vector<Out> bothLoops(const std::vector<In>& in, Work work) {
    std::vector<Out> out(2 * in.size() - 1);
    work(in.data(), in.size(), out.data());
    work(in.data() + 1, in.size() - 1, out.data() + in.size());
    return out;
}

} // namespace

class HalfConverterF16c : public ::testing::Test {
protected:
    void SetUp() override {
        f16c_ = HalfConverter::f16c();
        if (!f16c_) testsupport::tellFormNotRun("half conversion", "f16c");
    }
    const HalfConverter& portable_ = HalfConverter::portable();
    const HalfConverter* f16c_ = nullptr;
};

TEST_F(HalfConverterF16c, WidensEveryHalfAsThePortableLoop) {
    if (!f16c_) return;
    const auto halves = everyHalf();
    const auto expected = bothLoops<std::uint16_t, float>(halves, portable_.toFloat);
    const auto actual = bothLoops<std::uint16_t, float>(halves, f16c_->toFloat);
    EXPECT_EQ(firstDifference(bitsOf(actual), bitsOf(expected)), "");
}

TEST_F(HalfConverterF16c, NarrowsAndRoundsTheEdgesAsThePortableLoop) {
    if (!f16c_) return;
    const auto edges = roundingEdges();
    EXPECT_EQ(firstDifference(bothLoops<float, std::uint16_t>(edges, f16c_->toHalf),
                              bothLoops<float, std::uint16_t>(edges, portable_.toHalf)),
              "");

    auto rounded = edges, expected = edges;
    f16c_->round(rounded.data(), rounded.size());
    portable_.round(expected.data(), expected.size());
    EXPECT_EQ(firstDifference(bitsOf(rounded), bitsOf(expected)), "");
    auto tail = std::vector<float>(edges.begin() + 1, edges.begin() + 8); // shorter than one vector
    f16c_->round(tail.data(), tail.size());
    EXPECT_EQ(bitsOf(tail), bitsOf(std::vector<float>(expected.begin() + 1, expected.begin() + 8)));
}

TEST(HalfConverter, RoundsToTheNearestHalfTiesToEven) {
    for (const auto* converter : {&HalfConverter::portable(), HalfConverter::f16c()}) {
        if (!converter) continue;
        std::vector<float> values{1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 65519.0f, 65520.0f,
                                  0x1p-25f,        0x1.8p-24f,          -0x1p-26f};
        converter->round(values.data(), values.size());
        EXPECT_EQ(bitsOf(values), bitsOf({1.0f, 1.0f + 0x1p-9f, 65504.0f, std::numeric_limits<float>::infinity(), 0.0f,
                                          0x1p-23f, -0.0f}))
            << converter->name;
    }
}
