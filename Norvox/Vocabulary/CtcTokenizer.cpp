/*
 * Loads a BPE tokenizer from a model folder and encodes text with it, with or without the
 * word-boundary prefix. Loading turns failures into the tokenizer's own error type, and encoding
 * passes straight through to the BPE tokenizer.
 */
#include "Norvox/Vocabulary/CtcTokenizer.hpp"

#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"

namespace norvox {

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder,
                                                       platform::files::FileSystem& files) {
    // Tested outside the try block, so this error is not wrapped as an initialization failure.
    if (!platform::files::exists(files, folder / "tokenizer.json")) throw Error::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder, files));
    } catch (...) {
        // Keeps the original exception inside the new one, so the cause stays available.
        throw Error::initializationFailed(std::current_exception());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(platform::files::FileSystem& files) {
    return load(getCtcModelDirectory(), files);
}

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    if (platform::paths::applicationSupportDirectory().empty()) throw Error::applicationSupportNotFound();
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::parakeetCtc110m));
}

// Differs from encodeWithoutBoundary only in the last argument, which asks for the prefix.
std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_.encode(text, false, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_.encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    auto withBoundary = encode(text);
    auto without = encodeWithoutBoundary(text);
    // Equal encodings are merged so that callers do not handle the same tokens twice.
    if (withBoundary == without) return {std::move(withBoundary)};
    return {std::move(withBoundary), std::move(without)};
}

} // namespace norvox
