#pragma once

#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The grammar pipeline: classify a text into tagged tokens, read the tags, verbalize each token
// with the first order of its fields the verbalizer accepts, join, tidy and re-space the result
// after the input. Pure functions apart from the read-only grammars; safe from any thread.
namespace lextide::fst::driver {

struct Field;
// The order flag of a field list ("preserve_order: true").
struct Flag {};
using FieldList = std::vector<Field>;
// The value of one field: quoted text, a nested list, or the order flag.
using Val = std::variant<std::string, FieldList, Flag>;

struct Field {
    std::string name;
    Val value;
};

// Reads the tagged text a classify grammar writes ("tokens { name: "hello" } ..."); lenient:
// reading stops at the first character that cannot start a name.
class TagParser {
public:
    explicit TagParser(std::string_view text);
    // One field list from the current position on; the position ends after what it read.
    FieldList fields();

private:
    void skipWhiteSpace();
    std::string readName();
    std::string readText();
    bool at(char32_t c) const { return position_ < text_.size() && text_[position_] == c; }

    std::vector<char32_t> text_;
    std::size_t position_ = 0;
};

// Every ordering of a field list, in lexicographic order of the fields' positions.
std::vector<FieldList> perms(const FieldList& fields);
// The candidate serializations of a field list in order, handed one by one to `accept` until
// it returns true; made one at a time, so only the ones tried are ever built. Returns whether
// one was accepted.
bool permute(const FieldList& fields, const std::function<bool(const std::string&)>& accept);

// Re-spaces the punctuation of `text` the way it stands in `input`.
std::string post_process_punct(std::string_view input, std::string_view text);

// The whole pipeline for one text, classified span by span (spans.hpp), so its cost grows
// linearly with the text; the text unchanged when classify gives nothing for a span.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator);

} // namespace lextide::fst::driver
