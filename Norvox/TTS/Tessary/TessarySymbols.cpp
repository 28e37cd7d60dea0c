/*
 * Maps text to the integer identifiers that the Tessary encoder takes. A table built once from the
 * StyleTTS2 strings gives each scalar its position as identifier; sequence() looks scalars up in
 * it and intersperse() puts blanks around the results.
 */
#include "Norvox/TTS/Tessary/TessarySymbols.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "platform/core/Unicode.hpp"

#include <unordered_map>

namespace norvox::TessarySymbols {
namespace {

struct Table {
    std::vector<char32_t> symbols;
    std::unordered_map<char32_t, std::int32_t> ids;
};

// The StyleTTS2 strings read scalar by scalar; later positions win.
const Table& table() {
    static const Table instance = [] {
        Table made;
        // The order of the parts fixes the identifiers, so reordering them would renumber the
        // model's input. "_" comes first and gets 0, the value intersperse() uses as blank.
        for (const auto part : {std::string_view("_"), StyleTTS2TextCleaner::punctuation, StyleTTS2TextCleaner::letters,
                                StyleTTS2TextCleaner::ipaLetters})
            for (const auto scalar : platform::unicode::codePoints(part))
                made.symbols.push_back(scalar);
        // Plain assignment lets a repeated scalar overwrite its earlier position; emplace would
        // keep the first one.
        for (std::size_t i = 0; i < made.symbols.size(); ++i)
            made.ids[made.symbols[i]] = static_cast<std::int32_t>(i);
        return made;
    }();
    return instance;
}

} // namespace

const std::vector<char32_t>& symbols() { return table().symbols; }

std::vector<std::int32_t> sequence(std::string_view text) {
    const auto& ids = table().ids;
    std::vector<std::int32_t> out;
    for (const auto scalar : platform::unicode::codePoints(text))
        if (const auto found = ids.find(scalar); found != ids.end()) out.push_back(found->second);
    return out;
}

std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids) {
    // Filled with blanks, so the loop only sets the odd places: {5, 9} becomes {0, 5, 0, 9, 0}.
    std::vector<std::int32_t> out(2 * ids.size() + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i)
        out[2 * i + 1] = ids[i];
    return out;
}

} // namespace norvox::TessarySymbols
