#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform::ctranslate2 {

// One hypothesis step as reported to a TranslationOptions callback.
struct GenerationStepResult {
    std::size_t step = 0;     // position of the token in the hypothesis
    std::size_t batch_id = 0; // the example it belongs to
    std::size_t token_id = 0; // the token's vocabulary index
    std::string token;        // the token's text
    bool is_last = false;     // whether decoding of the example ends here
};

// Decoding options of Translator::translate_batch. Field names and defaults follow the
// engine's published options.
struct TranslationOptions {
    std::size_t beam_size = 2;                                // beams searched; 1 is greedy decoding
    float patience = 1;                                       // beam-search patience factor
    float length_penalty = 1;                                 // exponent of the length normalisation
    float coverage_penalty = 0;                               // attention coverage penalty
    float repetition_penalty = 1;                             // > 1 penalises repeated tokens
    std::size_t no_repeat_ngram_size = 0;                     // n-grams that may not repeat; 0 allows all
    bool disable_unk = false;                                 // never produce the unknown token
    std::vector<std::vector<std::string>> suppress_sequences; // token sequences never produced
    float prefix_bias_beta = 0;                               // 0 makes the target prefix a hard prefix
    std::string end_token;                                    // empty: the model's own end token
    bool return_end_token = false;                            // keep the end token in hypotheses
    std::size_t max_input_length = 1024;                      // source tokens kept; 0 keeps all
    std::size_t max_decoding_length = 256;                    // tokens generated at most
    std::size_t min_decoding_length = 1;                      // tokens generated at least
    std::size_t sampling_topk = 1;                            // sample among the k best; 1 is argmax
    float sampling_topp = 1;                                  // nucleus sampling threshold
    float sampling_temperature = 1;                           // sampling temperature
    bool use_vmap = false;                                    // restrict the output vocabulary by a map
    std::size_t num_hypotheses = 1;                           // hypotheses returned per example
    bool return_scores = false;                               // fill the hypotheses' scores
    bool return_attention = false;                            // fill the attention vectors
    bool return_logits_vocab = false;                         // fill the vocabulary logits
    bool return_alternatives = false;                         // return alternatives at the prefix end
    float min_alternative_expansion_prob = 0;                 // probability an alternative needs
    bool replace_unknowns = false;                            // replace unknown targets by source tokens
    std::function<bool(GenerationStepResult)> callback;       // per-step callback; none when empty
};

} // namespace platform::ctranslate2
