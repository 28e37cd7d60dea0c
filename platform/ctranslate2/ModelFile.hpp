#pragma once

#include "platform/ctranslate2/Variable.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform::files {
class MappedFile;
}

namespace platform::ctranslate2 {

// The contents of a converted model's "model.bin": a header (binary version, spec name and
// revision), named variables and aliases. Only binary version 6 of a Transformer spec
// (revisions 1 to 7) is read. Every count, rank, shape and byte count is checked against the
// bytes present before anything is allocated; a fault throws ModelError naming the file.
// Names that alias a stored variable share its bytes, and "<alias>_scale" aliases
// "<target>_scale" when that exists; an alias whose target is missing is ignored and a repeated
// name keeps its first record, as the converter's own reader does. Immutable once read.
class ModelFile {
public:
    static constexpr std::uint32_t binaryVersion = 6;
    static constexpr std::uint32_t newestRevision = 7;
    static constexpr const char* specName = "TransformerSpec";

    // `fileName` names the file in error messages.
    static ModelFile parse(std::span<const std::byte> bytes, const std::string& fileName);
    // Throws ModelError also when the file cannot be opened. The file's pages leave resident
    // memory as their payloads are copied, so reading holds little more than the copies.
    static ModelFile read(const std::filesystem::path& path);

    std::uint32_t revision() const { return revision_; }
    const std::map<std::string, Variable, std::less<>>& variables() const { return variables_; }
    // The variable of that name (stored or aliased), or null.
    const Variable* find(std::string_view name) const;

private:
    // `mapped`, when given, is the mapping `bytes` lie in, whose pages are let go once copied.
    static ModelFile parse(std::span<const std::byte> bytes, const std::string& fileName,
                           const files::MappedFile* mapped);

    std::uint32_t revision_ = 0;
    std::map<std::string, Variable, std::less<>> variables_;
};

} // namespace platform::ctranslate2
