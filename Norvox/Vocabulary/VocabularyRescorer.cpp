/*
 * Sets up a rescorer and writes its debug output. The factory finds and loads the CTC tokenizer,
 * then hands everything to the constructor, which takes ownership of the spotter and vocabulary
 * and shares the tokenizer. The rescoring passes report through the two debug methods, which stay
 * silent unless the options turn debug mode on.
 */
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"

#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Vocabulary/DiagnosticText.hpp"

namespace norvox {

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, Options options)
    : logger_("VocabularyRescorer"), spotter_(std::move(spotter)), vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)), config_(config), options_(std::move(options)) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const auto directory = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    // The tokenizer has to be loaded first, because it reads through the spotter's file system and
    // the spotter is moved away on the next statement.
    auto tokenizer = CtcTokenizer::load(directory, spotter.models().fileSystem());
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// The text is built by the caller even when nothing is logged, so costly lines should test
// debugMode first.
void VocabularyRescorer::debug(const std::string& line) const {
    if (options_.debugMode) logger_.debug(line);
}

void VocabularyRescorer::debugPassHeader(const std::string& pass, const std::string& counts, double frameDuration,
                                         float cbw, double marginSeconds, float minSimilarity) const {
    debug("=== VocabularyRescorer (Constrained CTC - " + pass + ") ===");
    debug(counts);
    debug("Frame duration: " + diagnostictext::fixed(frameDuration, 4) + "s");
    debug("CBW: " + diagnostictext::shortest(cbw) + ", Margin: " + describeDouble(marginSeconds) +
          "s, MinSimilarity: " + diagnostictext::shortest(minSimilarity));
}

} // namespace norvox
