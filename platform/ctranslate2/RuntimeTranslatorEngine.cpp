/*
 * Answers translation calls on token strings by turning them into ids, running the encoder and a
 * beam search, and turning the found ids back into tokens. A call first refuses options the search
 * lacks, then prepares every example before any batch runs, so a bad one fails the call before
 * computation starts. Sources without content get their prefix as the answer; the rest are grouped
 * by index, which puts each result back at its source's place. The encoder and decoder refer to
 * the engine's model and pool, while a call's own data stays in local variables.
 */
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"

#include "platform/core/Host.hpp"
#include "platform/ctranslate2/BeamSearch.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace platform::ctranslate2 {
namespace {

// More threads than this in one pool is a mistake, not a configuration.
constexpr int maximumThreads = 256;

// A positive count is taken as it is; zero or a negative one becomes the number of usable
// processors.
int poolSize(int threads) {
    if (threads > maximumThreads)
        throw std::invalid_argument("a translator of " + std::to_string(threads) + " threads (at most " +
                                    std::to_string(maximumThreads) + ")");
    if (threads > 0) return threads;
    return host::usableProcessorCount();
}

// Throws at the first option that differs from the value leaving its feature off, so a caller does
// not get a translation that silently ignores a request.
void refuseUnsupported(const TranslationOptions& o) {
    const auto refuse = [](bool unsupported, const char* what) {
        if (unsupported) throw std::invalid_argument(std::string("this translator does not support ") + what);
    };
    refuse(o.sampling_topk != 1, "random sampling (sampling_topk other than 1)");
    refuse(o.coverage_penalty != 0, "a coverage penalty");
    refuse(o.prefix_bias_beta != 0, "a soft target prefix (prefix_bias_beta)");
    refuse(o.use_vmap, "vocabulary maps");
    refuse(o.return_attention, "returning attention");
    refuse(o.return_logits_vocab, "returning vocabulary logits");
    refuse(o.return_alternatives, "returning alternatives");
    refuse(o.replace_unknowns, "replacing unknown tokens");
    refuse(static_cast<bool>(o.callback), "a step callback");
}

// One example as the search takes it.
struct Example {
    std::vector<std::size_t> source;
    std::size_t start = 0;
    std::vector<std::size_t> prefix;
    bool skipped = false; // nothing to translate: the prefix is the answer
};

// Gives one id per token in the same order, so lengths and positions carry over to the ids.
std::vector<std::size_t> toIds(const Vocabulary& vocabulary, const std::vector<std::string>& tokens) {
    std::vector<std::size_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens)
        ids.push_back(vocabulary.toId(token));
    return ids;
}

// Longer sources are cut to `limit`, keeping a final end token (or an end token followed by one
// more, a language code) in place.
void truncate(std::vector<std::size_t>& ids, std::size_t limit, std::size_t eos) {
    // A limit of 0 means no limit. Past this line the list is longer than a limit of at least 1,
    // so back() has an element to read.
    if (limit == 0 || ids.size() <= limit) return;
    std::size_t kept = 0;
    if (ids.back() == eos)
        kept = 1;
    else if (ids.size() >= 2 && ids[ids.size() - 2] == eos)
        kept = 2;
    // With a limit of 1 and a tail of two, only the last id fits; without this cap, limit - kept
    // would wrap below zero.
    kept = std::min(kept, limit);
    // Moves the tail down over the ids being dropped. With limit 5 and eight ids ending in eos and
    // a language code, the first three stay and the last two land at indices 3 and 4.
    std::copy(ids.end() - static_cast<std::ptrdiff_t>(kept), ids.end(),
              ids.begin() + static_cast<std::ptrdiff_t>(limit - kept));
    ids.resize(limit);
}

// Whether anything is left once a leading start of sentence and a trailing end of sentence (or
// an end followed by a language code) are discounted.
bool hasContent(const std::vector<std::size_t>& ids, std::optional<std::size_t> bos, std::size_t eos) {
    std::size_t begin = 0, end = ids.size();
    if (end > 0 && bos && ids.front() == *bos) begin = 1;
    // Where bos and eos differ, [bos, eos] ends with begin and end both at 1 and [eos, code] with
    // both at 0, so neither has content. The begin + 2 test keeps end from falling below begin.
    if (end > begin && ids[end - 1] == eos)
        --end;
    else if (end >= begin + 2 && ids[end - 2] == eos)
        end -= 2;
    return end > begin;
}

// A null prefix counts as an empty one. Special tokens are added before the cut, so they count
// towards maxInputLength, and content is judged on the ids left after it.
Example prepare(const TransformerModel& model, const std::vector<std::string>& source,
                const std::vector<std::string>* prefix, std::size_t maxInputLength) {
    const auto& vocabulary = model.vocabulary();
    Example example;
    example.source = toIds(vocabulary, source);
    if (model.config().addSourceBos && model.bosId()) example.source.insert(example.source.begin(), *model.bosId());
    if (model.config().addSourceEos) example.source.push_back(model.eosId());
    truncate(example.source, maxInputLength, model.eosId());
    example.prefix = prefix ? toIds(vocabulary, *prefix) : std::vector<std::size_t>{};
    if (const auto start = model.decoderStartId()) {
        example.start = *start;
    } else {
        if (example.prefix.empty())
            throw std::invalid_argument("the model has no decoder start token, so every example needs a target prefix");
        // The first prefix token takes the place of the missing start id: prefix [a, b] gives
        // start a and prefix [b]. It is removed so that it does not count as a chosen token too,
        // which also leaves it out of a prefixOnly answer.
        example.start = example.prefix.front();
        example.prefix.erase(example.prefix.begin());
    }
    example.skipped = !hasContent(example.source, model.bosId(), model.eosId());
    return example;
}

SearchOptions searchOptions(const TransformerModel& model, const TranslationOptions& o) {
    const auto& vocabulary = model.vocabulary();
    SearchOptions search;
    search.beamSize = o.beam_size;
    search.patience = o.patience;
    search.lengthPenalty = o.length_penalty;
    search.repetitionPenalty = o.repetition_penalty;
    search.noRepeatNgramSize = o.no_repeat_ngram_size;
    for (const auto& sequence : o.suppress_sequences)
        search.suppressedSequences.push_back(toIds(vocabulary, sequence));
    // A sequence of one id bans that token outright, which is how the unknown token is kept from
    // being chosen.
    if (o.disable_unk) search.suppressedSequences.push_back({vocabulary.unkId()});
    search.endId = model.eosId();
    if (!o.end_token.empty()) {
        // A missing end token is refused here, before any search runs. The replacement applies to
        // decoding; sources are still cut and judged by the model's eosId.
        const auto end = vocabulary.find(o.end_token);
        if (!end) throw std::invalid_argument("the end token \"" + o.end_token + "\" is not in the vocabulary");
        search.endId = *end;
    }
    search.minLength = o.min_decoding_length;
    search.maxLength = o.max_decoding_length;
    search.hypotheses = o.num_hypotheses;
    return search;
}

// Indices of the examples to run, cut into batches of at most `limit` examples or tokens.
std::vector<std::vector<std::size_t>> batches(const std::vector<Example>& examples, std::size_t limit, BatchType type) {
    // Fills batches greedily in input order. With a token limit of 10, sources of 4, 5, 3 and 12
    // tokens give {0, 1}, {2} and {3}: 9 + 3 passes the limit, and the 12 runs alone although it
    // exceeds the limit by itself. A limit of 0 puts everything in one batch.
    std::vector<std::vector<std::size_t>> result;
    std::size_t used = 0;
    for (std::size_t i = 0; i < examples.size(); ++i) {
        if (examples[i].skipped) continue;
        const std::size_t size = type == BatchType::tokens ? examples[i].source.size() : 1;
        // The first example opens a batch whatever its size, so back() below has one to return.
        if (result.empty() || (limit != 0 && used + size > limit)) {
            result.emplace_back();
            used = 0;
        }
        result.back().push_back(i);
        used += size;
    }
    return result;
}

TranslationResult toResult(const Vocabulary& vocabulary, std::vector<SearchHypothesis> hypotheses, std::size_t endId,
                           const TranslationOptions& o) {
    TranslationResult result;
    for (auto& h : hypotheses) {
        // Drops one trailing end token, compared with the id the search used, which may be the
        // caller's end_token. The score is not adjusted for the removal.
        if (!o.return_end_token && !h.ids.empty() && h.ids.back() == endId) h.ids.pop_back();
        std::vector<std::string> tokens;
        for (auto id : h.ids)
            tokens.push_back(vocabulary.token(id));
        result.hypotheses.push_back(std::move(tokens));
        if (o.return_scores) result.scores.push_back(h.score);
    }
    return result;
}

// The answer for a source with nothing to translate: the target prefix, cut to the decoding
// length as a search would cut it, with score 0, as many times as hypotheses are asked for.
TranslationResult prefixOnly(const TransformerModel& model, const std::vector<std::size_t>& prefix,
                             const SearchOptions& settings, const TranslationOptions& o) {
    // Taking the smaller of the two also keeps the end iterator inside the prefix when the allowed
    // length is larger.
    const auto kept = std::min(prefix.size(), settings.maxLength);
    const SearchHypothesis hypothesis{{prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(kept)}, 0};
    return toResult(model.vocabulary(), std::vector<SearchHypothesis>(settings.hypotheses, hypothesis), settings.endId,
                    o);
}

} // namespace

// The encoder and decoder keep references to *model_ and pool_, so those two members must stay
// declared ahead of them: members are constructed in declaration order and destroyed in reverse.
RuntimeTranslatorEngine::RuntimeTranslatorEngine(std::shared_ptr<const TransformerModel> model, int threads)
    : model_(std::move(model)), pool_(poolSize(threads)), encoder_(*model_, pool_), decoder_(*model_, pool_) {}

std::unique_ptr<TranslatorEngine> RuntimeTranslatorEngine::open(const EngineRequest& request) {
    if (request.tensor_parallel) throw std::invalid_argument("this translator runs on one device, not in parallel");
    if (request.device_indices.size() > 1 || (!request.device_indices.empty() && request.device_indices[0] != 0))
        throw std::invalid_argument("this translator runs on one CPU device, index 0");
    // Resolved before the model is loaded, so an oversized count fails without reading the model
    // folder.
    const int threads = poolSize(request.config.num_threads_per_replica);
    return std::make_unique<RuntimeTranslatorEngine>(TransformerModel::load(request.model_path), threads);
}

EngineFactory RuntimeTranslatorEngine::factory() {
    return [](const EngineRequest& request) { return open(request); };
}

std::vector<TranslationResult> RuntimeTranslatorEngine::translate_batch(
    const std::vector<std::vector<std::string>>& source, const std::vector<std::vector<std::string>>& target_prefix,
    const TranslationOptions& options, std::size_t max_batch_size, BatchType batch_type) {
    return translate_batch(source, target_prefix, options, max_batch_size, batch_type, nullptr);
}

std::vector<TranslationResult> RuntimeTranslatorEngine::translate_batch(
    const std::vector<std::vector<std::string>>& source, const std::vector<std::vector<std::string>>& target_prefix,
    const TranslationOptions& options, std::size_t max_batch_size, BatchType batch_type, DecodingProfile* profile) {
    refuseUnsupported(options);
    const auto settings = searchOptions(*model_, options);
    const BeamSearch search(decoder_, settings);
    std::vector<Example> examples;
    // An empty target_prefix means that no example has one. Otherwise it must hold an entry for
    // every source, as it is indexed by i; an entry may itself be empty if the model has a decoder
    // start id.
    for (std::size_t i = 0; i < source.size(); ++i)
        examples.push_back(
            prepare(*model_, source[i], target_prefix.empty() ? nullptr : &target_prefix[i], options.max_input_length));

    std::vector<TranslationResult> results(source.size());
    for (std::size_t i = 0; i < examples.size(); ++i)
        if (examples[i].skipped) results[i] = prefixOnly(*model_, examples[i].prefix, settings, options);
    for (const auto& batch : batches(examples, max_batch_size, batch_type)) {
        std::vector<std::vector<std::size_t>> sources, prefixes;
        std::vector<std::size_t> starts;
        for (auto i : batch) {
            sources.push_back(examples[i].source);
            starts.push_back(examples[i].start);
            prefixes.push_back(examples[i].prefix);
        }
        // The lambda bounds the timer's scope: encoding and the decoder's key and value
        // preparation both count as encoder time, the search does not.
        const auto memories = [&] {
            const DecodingProfile::Timer timer(DecodingProfile::slot(profile, &DecodingProfile::encoder));
            return decoder_.prepare(encoder_.encode(sources));
        }();
        auto found = search.run(memories, starts, prefixes, profile);
        // Results are matched by position: with batch {0, 2}, found[1] goes to results[2].
        for (std::size_t b = 0; b < batch.size(); ++b)
            results[batch[b]] = toResult(model_->vocabulary(), std::move(found[b]), settings.endId, options);
    }
    return results;
}

} // namespace platform::ctranslate2
