#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include <gtest/gtest.h>

using norvox::PocketTtsResourceDownloader::shouldSkipAsset;

TEST(PocketTtsResourceDownloader, PackDownloadsSkipWhatThePlacementDoesNotUse) {
    const std::set<std::string> gpu{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                                    "mimi_decoder.mlmodelc", "constants_bin"};
    struct Case {
        const char* path;
        bool skipped;
    };
    const std::vector<Case> table{
        {"v2.1/english/cond_prefill_ane.mlmodelc/coremldata.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.mil", true},
        {"v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin", true},
        {"v2.1/english/constants_bin/tokenizer.model", false},
        {"v2.1/english/constants_bin/alba.safetensors", false},
        {"v2.1/english/constants/bos_emb.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/constants/x.bin", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/.DS_Store", true},
        {"v2.1/english/flowlm.mlpackage", true},
        {"v2.1/english/flowlm.mlpackage/Data/model.mlmodel", true},
        {"v2.1//english/constants_bin/bos_before_voice.bin", false},
        {"README.md", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(shouldSkipAsset(row.path, gpu), row.skipped) << row.path;
}
