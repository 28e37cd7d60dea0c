/*
 * Builds two small folder trees for tests, one holding a manifest with the files it lists and one
 * holding base model packages, a vocabulary and voices. Contents are short made-up texts, and the
 * sizes and digests are read back from the written files rather than worked out from the strings.
 * That fixes the order: listed files are written first, then the manifest that measures them, and
 * the returned pins are taken last. The language chooses the manifest folder and the base
 * directory, while the vocabulary and voices go to the same places for each language.
 */
#include "tests/support/KokoroV3Repository.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/support/KokoroFixtures.hpp"

namespace testsupport::kokoro {
namespace {

// Creates the parent folders first, so callers can name paths deep inside a package without
// preparing them.
void writeFile(const std::filesystem::path& path, std::string_view content) {
    platform::files::createDirectories(path.parent_path());
    platform::files::writeAtomically(path, content);
}

// "ja" shares "ANE" with "en"; only "zh" has a base directory of its own.
std::string baseDirectory(const std::string& language) { return language == "zh" ? "ANE-zh" : "ANE"; }

void writeBasePackages(const std::filesystem::path& folder, const std::string& directory, std::size_t weightBytes) {
    // The package name is appended to this filler below, so weight files of equal filler still
    // differ in digest. It also adds to the size: 2048 filler bytes make 2060 for "KokoroAlbert".
    const std::string weights(weightBytes, 'w');
    for (std::string name : {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody_v2",
                             "KokoroNoise_v2", "KokoroVocoder", "KokoroTail_v2", "KokoroOther"}) {
        // The form depends on the directory as well as the name: "KokoroNoise_v2" is compiled
        // under "ANE-zh" but a package under "ANE". The flag picks both the extension and the
        // inner layout, which have to agree.
        const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                              (directory == "ANE-zh" && name == "KokoroNoise_v2");
        const auto package = folder / directory / (name + (compiled ? ".mlmodelc" : ".mlpackage"));
        if (compiled) {
            writeFile(package / "coremldata.bin", name + " data");
            writeFile(package / "model.mil", "program(1.0) // " + name);
            writeFile(package / "weights/weight.bin", weights + name);
        } else {
            writeFile(package / "Manifest.json", "{\"name\": \"" + name + "\"}");
            writeFile(package / "Data/com.apple.CoreML/model.mlmodel", name + " model");
            writeFile(package / "Data/com.apple.CoreML/weights/weight.bin", weights + name);
        }
    }
}

} // namespace

std::string sha256OfFile(const std::filesystem::path& path) {
    return platform::crypto::hexString(platform::crypto::Sha256::hashFile(path));
}

std::string writeV3Manifest(const std::filesystem::path& folder, const std::string& language,
                            const std::string& baseRevision, const std::vector<std::string>& files,
                            const std::function<void(platform::Json& manifest)>& edit) {
    // Each path must already exist under the folder, since file_size throws for a missing file.
    auto listed = platform::Json::array();
    for (const auto& path : files)
        listed.push_back({{"path", path},
                          {"bytes", std::filesystem::file_size(folder / path)},
                          {"sha256", sha256OfFile(folder / path)}});
    platform::Json manifest{{"schema_version", 1},
                            {"language", language},
                            {"base",
                             {{"repo_id", "Norvale/kokoro-82m-coreml"},
                              {"revision", baseRevision},
                              {"directory", baseDirectory(language)},
                              {"models",
                               {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
                                "KokoroNoise_v2", "KokoroVocoder", "KokoroTail"}}}},
                            {"files", listed},
                            {"generated_by", "tests"}};
    // Runs after the entries are measured and before the dump, so an edit may list a file that
    // does not exist, and the returned digest covers the edit. An empty function is skipped
    // because calling it would throw.
    if (edit) edit(manifest);
    writeFile(folder / "manifest.json", manifest.dump(2));
    return sha256OfFile(folder / "manifest.json");
}

V3RepositoryPins writeKokoroV3Repository(const std::filesystem::path& v3Root, const std::filesystem::path& baseRoot,
                                         const V3RepositoryOptions& options) {
    // "en" gives "ANE-v3" and "ja" gives "ANE-v3/ja".
    const auto remote = options.language == "en" ? std::string("ANE-v3") : "ANE-v3/" + options.language;
    const auto folder = v3Root / remote;
    std::vector<std::pair<std::string, std::string>> files = {
        {"fast/KokoroAlbert_32.mlpackage/Manifest.json", "{\"bucket\": 32}"},
        {"fast/KokoroAlbert_32.mlpackage/Data/com.apple.CoreML/model.mlmodel", "albert 32"},
        {"fast/KokoroAlbert_64.mlpackage/Manifest.json", "{\"bucket\": 64}"},
        {"fast/KokoroSourceGenerator.mlpackage/Manifest.json", "{\"generator\": true}"},
        {"decoder/KokoroDecoderPre_120.mlpackage/Manifest.json", "{\"frames\": 120}"},
        {"decoder/KokoroDecoderPre_200.mlpackage/Manifest.json", "{\"frames\": 200}"},
        {"fast/native-source.json", nativeSourceJson()},
        {"extra.bin", "top-level bytes"},
        {"decoder/notes.txt", "not installed"},
        {"voices/x.bin", "not installed either"}};
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
        writeFile(folder / path, content);
        paths.push_back(path);
    }
    // Comes after the loop because it reads every listed file from disk.
    writeV3Manifest(folder, options.language, options.baseRevision, paths, options.editManifest);

    const auto directory = baseDirectory(options.language);
    writeBasePackages(baseRoot, directory, options.weightBytes);
    writeVocab(baseRoot / "ANE" / "vocab.json");
    writeVoicePack(baseRoot / "ANE" / "af_heart.bin");
    writeVoicePackJson(baseRoot / "voices" / "af_bella.json", {.offset = 3});
    writeVoicePack(baseRoot / "ANE-zh" / "voices" / "zf_001.bin", {.offset = 1});
    writeVoicePack(baseRoot / "ANE-ja" / "voices" / "jf_alpha.bin", {.offset = 2});
    // Hashes the manifest as it lies on disk, so changes made by editManifest are part of the pin.
    return {sha256OfFile(folder / "manifest.json"),
            static_cast<std::uint64_t>(std::filesystem::file_size(baseRoot / "ANE" / "vocab.json")),
            sha256OfFile(baseRoot / "ANE" / "vocab.json")};
}

} // namespace testsupport::kokoro
