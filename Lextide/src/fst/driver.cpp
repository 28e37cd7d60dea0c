/*
 * Turns a text into its normalized form in two grammar passes. The classify grammar tags each
 * span, TagParser reads the tags into fields, and permute serializes each top-level field in one
 * ordering after another until the verbalize grammar accepts a candidate. The outputs are joined,
 * passed through the optional post grammar, and tidied around punctuation. Re-spacing against the
 * original text comes last, because it may put back spaces that the tidying removed.
 */
#include "Lextide/src/fst/driver.hpp"

#include "Lextide/src/fst/engine.hpp"
#include "Lextide/src/fst/spans.hpp"
#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace lextide::fst::driver {
namespace {

bool isNameCharacter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool isAsciiLetterCharacter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool hasOrderFlag(const FieldList& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == "preserve_order"; });
}

// Calls `visit` with each ordering of positions 0..n-1 in lexicographic order until it
// returns true; whether it did.
bool forEachOrdering(std::size_t n, const std::function<bool(const std::vector<std::size_t>&)>& visit) {
    // The positions must start sorted, since next_permutation stops when it wraps round to sorted
    // order; that way all n! orderings are visited once. For n = 0 the single empty ordering is
    // still visited.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    do {
        if (visit(order)) return true;
    } while (std::next_permutation(order.begin(), order.end()));
    return false;
}

// The candidates of fields[order[index...]] after `prefix`, one by one.
bool serializeFrom(const FieldList& fields, const std::vector<std::size_t>& order, std::size_t index,
                   const std::string& prefix, const std::function<bool(const std::string&)>& accept) {
    if (index == order.size()) return accept(prefix);
    const auto& field = fields[order[index]];
    if (const auto* text = std::get_if<std::string>(&field.value))
        return serializeFrom(fields, order, index + 1, prefix + field.name + ": \"" + *text + "\" ", accept);
    if (std::holds_alternative<Flag>(field.value))
        return serializeFrom(fields, order, index + 1, prefix + field.name + ": true ", accept);
    // The rest of the outer list is serialized inside the nested callback, so a nested ordering
    // counts only if the whole candidate is accepted. For the fields A{x y} and B the candidates
    // come as A{x y} B, A{y x} B, B A{x y}, B A{y x}.
    return permute(std::get<FieldList>(field.value), [&](const std::string& nested) {
        return serializeFrom(fields, order, index + 1, prefix + " " + field.name + " { " + nested + " } ", accept);
    });
}

std::string collapseSpaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a replacement is not itself replaced again.
    // `from` must not be empty, or the loop would go on matching without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        platform::unicode::nextCodePoint(text, offset);
        out.emplace_back(text.substr(start, offset - start));
    }
    return out;
}

} // namespace

// Decoding everything up front makes position_ count code points, so looking one character ahead
// is plain indexing.
TagParser::TagParser(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();)
        text_.push_back(platform::unicode::nextCodePoint(text, offset));
}

void TagParser::skipWhiteSpace() {
    while (position_ < text_.size() && isWhiteSpace(text_[position_]))
        ++position_;
}

std::string TagParser::readName() {
    std::string name;
    while (position_ < text_.size() && isNameCharacter(text_[position_]))
        name += static_cast<char>(text_[position_++]);
    return name;
}

// Up to the first quotation mark followed by a space or by the end; that mark is dropped.
std::string TagParser::readText() {
    std::vector<char32_t> value;
    for (; position_ < text_.size(); ++position_) {
        // A quotation mark followed by anything else belongs to the value: a"b" before a space
        // reads as a"b. Without a closing mark the value runs to the end of the text.
        if (text_[position_] == U'"' && (position_ + 1 == text_.size() || text_[position_ + 1] == U' ')) {
            ++position_;
            break;
        }
        value.push_back(text_[position_]);
    }
    return platform::unicode::fromCodePoints(value);
}

FieldList TagParser::fields() {
    FieldList list;
    for (;;) {
        skipWhiteSpace();
        // The closing brace is left unread here; the call that opened the nested list consumes it.
        // At the top level a stray brace therefore ends the reading.
        if (position_ >= text_.size() || at(U'}')) return list;
        auto name = readName();
        // Returning on an empty name also guarantees an end, since each further round has consumed
        // at least one character.
        if (name.empty()) return list;
        skipWhiteSpace();
        if (name == "preserve_order") {
            if (at(U':')) ++position_;
            skipWhiteSpace();
            // The word after the name is skipped unread; the name alone sets the flag.
            while (position_ < text_.size() && isAsciiLetterCharacter(text_[position_]))
                ++position_;
            list.push_back({std::move(name), Flag{}});
            continue;
        }
        if (at(U':')) {
            ++position_;
            skipWhiteSpace();
            if (at(U'"')) ++position_;
            list.push_back({std::move(name), readText()});
            continue;
        }
        // The brace is optional: a name followed by neither a colon nor a brace also takes the
        // fields after it as its nested list.
        if (at(U'{')) ++position_;
        auto nested = fields();
        skipWhiteSpace();
        if (at(U'}')) ++position_;
        list.push_back({std::move(name), std::move(nested)});
    }
}

std::vector<FieldList> perms(const FieldList& fields) {
    std::vector<FieldList> orderings;
    forEachOrdering(fields.size(), [&](const std::vector<std::size_t>& order) {
        FieldList ordering;
        for (auto i : order)
            ordering.push_back(fields[i]);
        orderings.push_back(std::move(ordering));
        return false;
    });
    return orderings;
}

bool permute(const FieldList& fields, const std::function<bool(const std::string&)>& accept) {
    // The flag fixes the order of its own list only. Nested lists come back through permute and
    // are reordered unless they carry a flag themselves.
    if (hasOrderFlag(fields)) {
        std::vector<std::size_t> given(fields.size());
        std::iota(given.begin(), given.end(), std::size_t{0});
        return serializeFrom(fields, given, 0, "", accept);
    }
    return forEachOrdering(fields.size(), [&](const std::vector<std::size_t>& order) {
        return serializeFrom(fields, order, 0, "", accept);
    });
}

std::string post_process_punct(std::string_view input, std::string_view text) {
    std::string source(input);
    // Double backticks in the input stand for a quotation mark in the text, so they are turned
    // into one to let the two be paired below.
    if (source.find("``") != std::string::npos && text.find("``") == std::string_view::npos)
        source = replaceAll(source, "``", "\"");
    const auto in = characters(source);
    auto out = characters(text);
    for (char mark = '!'; mark <= '~'; ++mark) {
        if (isAsciiLetter(mark) || isAsciiDigit(mark)) continue;
        const std::string m(1, mark);
        if (std::find(in.begin(), in.end(), m) == in.end()) continue;
        // With equal counts the marks are paired one to one in order. Otherwise a pair needs the
        // same neighbour on the same side in both texts.
        const bool equal = std::count(in.begin(), in.end(), m) == std::count(out.begin(), out.end(), m);
        std::size_t ii = 0;
        std::size_t io = 0;
        for (;;) {
            const auto nextIn =
                std::find(in.begin() + static_cast<std::ptrdiff_t>(std::min(ii, in.size())), in.end(), m);
            if (nextIn == in.end()) break;
            const auto nextOut =
                std::find(out.begin() + static_cast<std::ptrdiff_t>(std::min(io, out.size())), out.end(), m);
            if (nextOut == out.end()) break;
            io = static_cast<std::size_t>(nextOut - out.begin());
            ii = static_cast<std::size_t>(nextIn - in.begin());
            const bool valid = (io > 0 && ii > 0 && out[io - 1] == in[ii - 1]) ||
                               (io + 1 < out.size() && ii + 1 < in.size() && out[io + 1] == in[ii + 1]);
            // Only the input mark is passed over, and the output mark waits for a better partner.
            // With input "3.5 a." and text "three point five a.", the first input point has no
            // matching neighbour, and the second pairs through the "a" before it.
            if (!equal && !valid) {
                ++ii;
                continue;
            }
            if (ii > 0 && io > 0) {
                // Spaces are blanked or appended within existing pieces, never erased or inserted
                // as elements, so the indices stay valid. Input "(a)" turns the text "( a )" into
                // "(a)".
                if (out[io - 1] == " " && in[ii - 1] != " ")
                    out[io - 1].clear();
                else if (out[io - 1] != " " && in[ii - 1] == " ")
                    out[io - 1] += ' ';
            }
            if (ii + 1 < in.size() && io + 1 < out.size()) {
                if (out[io + 1] == " " && in[ii + 1] != " ")
                    out[io + 1].clear();
                else if (out[io + 1] != " " && in[ii + 1] == " ")
                    out[io] += ' ';
            }
            ++io;
            ++ii;
        }
    }
    std::string joined;
    for (const auto& piece : out)
        joined += piece;
    // Neighbouring marks can each add a space to the same gap, so runs are collapsed once more.
    return collapseSpaces(joined);
}

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator) {
    // The spans are classified one by one; their tokens are those of the whole text. Every
    // grammar call of the text shares one workspace.
    engine::Workspace workspace;
    FieldList tokens;
    for (const auto span : spans::classify_spans(text)) {
        const auto tagged = engine::apply(classify, span, workspace);
        // One span without a classification gives up the whole text, including spans already
        // tagged; the post grammar and the punctuation steps are skipped too.
        if (!tagged) return std::string(text);
        auto fields = TagParser(*tagged).fields();
        tokens.insert(tokens.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    }
    std::string joined;
    bool first = true;
    for (const auto& token : tokens) {
        std::string words;
        // The list holds just this token, so the orderings tried are those of the fields nested in
        // it. If none is accepted, `words` stays empty and the token adds nothing but its
        // separator.
        permute(FieldList{token}, [&](const std::string& candidate) {
            auto spoken = engine::apply(verbalize, candidate, workspace);
            if (spoken) words = std::move(*spoken);
            return spoken.has_value();
        });
        if (!first) joined += separator;
        joined += words;
        first = false;
    }
    auto result = std::string(trim(collapseSpaces(joined)));
    if (post != nullptr) {
        // When the post grammar yields nothing, the joined result is kept as it is.
        if (auto reworked = engine::apply(*post, result, workspace)) result = std::move(*reworked);
    }
    // Input "a ." first becomes "a." here, and the re-spacing below restores "a ." because the
    // input has that space.
    for (std::string_view pair : {" .", " ,", " !", " ?", " ;", " :"})
        result = replaceAll(std::move(result), pair, pair.substr(1));
    return post_process_punct(text, result);
}

} // namespace lextide::fst::driver
