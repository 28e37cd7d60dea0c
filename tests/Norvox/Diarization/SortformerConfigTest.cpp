/*
 * Checks that each Sortformer variant agrees with its own default configuration and bundle name,
 * and that a configuration with other sizes is turned down.
 */
#include "Norvox/Diarization/SortformerConfig.hpp"

#include <gtest/gtest.h>

namespace MN = norvox::ModelNames;

TEST(SortformerConfigTest, EachVariantHasItsConfigurationAndOnlyItFits) {
    using MN::Sortformer::Variant;
    for (auto variant : MN::Sortformer::allVariants) {
        auto config = MN::Sortformer::defaultConfiguration(variant);
        EXPECT_TRUE(MN::Sortformer::isCompatible(variant, config));
        EXPECT_EQ(MN::Sortformer::bundle(config), MN::Sortformer::fileName(variant));
    }
    EXPECT_FALSE(
        MN::Sortformer::isCompatible(Variant::fastV2, MN::Sortformer::defaultConfiguration(Variant::highContextV2)));
    EXPECT_FALSE(
        MN::Sortformer::isCompatible(Variant::fastV2, MN::Sortformer::defaultConfiguration(Variant::balancedV2)));
    auto config = MN::Sortformer::defaultConfiguration(Variant::fastV2);
    // The variant stored in the configuration is still fastV2, so the refusal shows that the sizes
    // are compared too, not just the variant.
    config.spkcacheLen = 100;
    EXPECT_FALSE(MN::Sortformer::isCompatible(Variant::fastV2, config));
    config.modelVariant.reset();
    EXPECT_FALSE(MN::Sortformer::bundle(config));
    auto high = MN::Sortformer::defaultConfiguration(Variant::highContextV2_1);
    // Left context, chunk and right context together, times the subsampling factor, give the input
    // length in mel frames.
    EXPECT_EQ((high.chunkLen + high.chunkLeftContext + high.chunkRightContext) * high.subsamplingFactor, 3048);
}
