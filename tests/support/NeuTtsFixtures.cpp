/*
 * Builds a small BPE tokenizer as JSON text, with fixed ids that the fake models and the tests can
 * count on.
 */
#include "tests/support/NeuTtsFixtures.hpp"

#include "platform/core/Json.hpp"

namespace testsupport::neutts {

std::string tokenizerJson() {
    platform::Json vocab = platform::Json::object();
    std::int64_t id = 20;
    // The 94 characters take the ids 20 to 113, so the three entries after them get 114, 115 and
    // 116.
    for (char c = '!'; c <= '~'; ++c)
        vocab[std::string(1, c)] = id++;
    vocab["\u0120"] = id++;
    vocab["hi"] = id++;
    vocab["\u0120hi"] = id++;
    vocab["<|TEXT_PROMPT_END|>"] = 33;
    platform::Json added = platform::Json::array();
    const auto add = [&](const std::string& content, std::int64_t tokenId) {
        added.push_back({{"content", content}, {"id", tokenId}, {"special", true}});
    };
    add("<|TEXT_PROMPT_START|>", 2);
    add("<|TEXT_PROMPT_END|>", 3);
    add("<|SPEECH_GENERATION_START|>", 4);
    add("<|SPEECH_GENERATION_END|>", 5);
    std::int64_t emotion = 10;
    for (const char* name : {"ANGRY", "DISGUSTED", "FEARFUL", "HAPPY", "SAD", "SURPRISED"})
        add(std::string("<|") + name + "|>", emotion++);
    add("<|speech_0|>", 100);
    // Merge order matters: "h i" comes first because the second merge needs the "hi" it makes.
    const platform::Json root = {{"version", "1.0"},
                                 {"added_tokens", added},
                                 {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"h i", "\u0120 hi"}}}}};
    return root.dump();
}

} // namespace testsupport::neutts
