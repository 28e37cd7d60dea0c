/*
 * Builds a ModelConfig from JSON text. Each Reader method looks up one key and overwrites its
 * field only when the key is present, so the struct's own initialisers act as the defaults. A
 * value of the wrong kind ends the parse with a ModelError.
 */
#include "platform/ctranslate2/ModelConfig.hpp"

#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/ModelText.hpp"

#include <cmath>

namespace platform::ctranslate2 {
namespace {

class Reader {
public:
    Reader(const Json& object, const std::string& file) : object_(object), file_(file) {}

    void flag(const char* key, bool& value) const {
        if (const auto* found = get(key)) {
            if (!found->is_boolean()) fail(key, "true or false");
            value = found->get<bool>();
        }
    }
    void token(const char* key, std::string& value) const {
        if (const auto* found = get(key)) {
            if (!found->is_string()) fail(key, "a string");
            value = found->get<std::string>();
        }
    }
    void optionalToken(const char* key, std::optional<std::string>& value) const {
        if (const auto* found = get(key)) {
            // Null differs from a missing key: "decoder_start_token": null clears the default
            // "<s>", while leaving the key out keeps it.
            if (found->is_null()) return value.reset();
            if (!found->is_string()) fail(key, "a string or null");
            value = found->get<std::string>();
        }
    }
    void epsilon(const char* key, std::optional<float>& value) const {
        const auto* found = get(key);
        // Here null and a missing key both leave the field as it was, which is empty in a fresh
        // config.
        if (!found || found->is_null()) return;
        if (!found->is_number()) fail(key, "a number or null");
        const double number = found->get<double>();
        // Both bounds are excluded, and the test is made on the double, before narrowing to float.
        if (!std::isfinite(number) || number <= 0.0 || number >= 1.0) fail(key, "a number between 0 and 1");
        value = static_cast<float>(number);
    }

private:
    const Json* get(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    // Forms messages such as "bos_token" must be a string, with the key in quotes; never returns,
    // so callers go on to convert without a further check.
    [[noreturn]] void fail(const char* key, const char* expected) const {
        throw ModelError(file_, std::string("\"") + key + "\" must be " + expected);
    }

    // Both are borrowed, so the parsed JSON and the file name must outlive the reader.
    const Json& object_;
    const std::string& file_;
};

} // namespace

ModelConfig ModelConfig::parse(std::string_view text, const std::string& fileName) {
    const auto json = parseModelJson(text, fileName);
    // Valid JSON can still be an array or a number, and the key lookups need an object.
    if (!json.is_object()) throw ModelError(fileName, "does not hold a JSON object");
    ModelConfig config;
    const Reader reader(json, fileName);
    reader.flag("add_source_bos", config.addSourceBos);
    reader.flag("add_source_eos", config.addSourceEos);
    reader.token("bos_token", config.bosToken);
    reader.token("eos_token", config.eosToken);
    reader.token("unk_token", config.unkToken);
    reader.optionalToken("decoder_start_token", config.decoderStartToken);
    reader.epsilon("layer_norm_epsilon", config.layerNormEpsilon);
    return config;
}

ModelConfig ModelConfig::read(const std::filesystem::path& path) { return parse(readModelText(path), path.string()); }

} // namespace platform::ctranslate2
