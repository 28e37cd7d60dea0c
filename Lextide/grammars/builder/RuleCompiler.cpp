/*
 * Turns rule files into transducers in one pass, with no syntax tree in between. A file is split
 * into tokens as a whole, then a recursive descent parser, one method per precedence level, builds
 * a machine for each rule and stores it by name, so that later rules can copy it. An include swaps
 * the current file, tokens and position for those of the other file and puts them back afterwards,
 * while the rule map is shared by all files. After reading, `main` is optimized and sorted for
 * use.
 */
#include "Lextide/grammars/builder/RuleCompiler.hpp"

#include "Lextide/grammars/builder/SourceFiles.hpp"

#include <fst/arc-map.h>
#include <fst/arcsort.h>
#include <fst/closure.h>
#include <fst/compose.h>
#include <fst/concat.h>
#include <fst/determinize.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/rmepsilon.h>
#include <fst/union.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace lextide::grammars {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

// Reads `input` and writes `output`, byte by byte, padding the shorter side with epsilons.
StdVectorFst cross(const std::string& input, const std::string& output) {
    // Crossing "ab" with "xyz" gives the arcs a:x, b:y and epsilon:z. Two empty texts give a
    // single state that is start and final, the machine for the empty text.
    StdVectorFst machine;
    auto state = machine.AddState();
    machine.SetStart(state);
    for (std::size_t i = 0; i < std::max(input.size(), output.size()); ++i) {
        const int in = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        const int out = i < output.size() ? static_cast<unsigned char>(output[i]) : 0;
        const auto next = machine.AddState();
        machine.AddArc(state, StdArc(in, out, StdArc::Weight::One(), next));
        state = next;
    }
    machine.SetFinal(state, StdArc::Weight::One());
    return machine;
}

StdVectorFst oneByteOf(const std::bitset<256>& bytes) {
    StdVectorFst machine;
    const auto start = machine.AddState();
    const auto end = machine.AddState();
    machine.SetStart(start);
    machine.SetFinal(end, StdArc::Weight::One());
    for (int byte = 1; byte < 256; ++byte)
        if (bytes[static_cast<std::size_t>(byte)])
            machine.AddArc(start, StdArc(byte, byte, StdArc::Weight::One(), end));
    return machine;
}

// The weight goes on the final states, so a path pays it once however many bytes it reads. Times
// adds in this semiring: a final weight of 2.5 given another 1 becomes 3.5.
StdVectorFst weighted(StdVectorFst machine, float weight) {
    for (::fst::StateIterator<StdVectorFst> it(machine); !it.Done(); it.Next()) {
        const auto state = it.Value();
        if (machine.Final(state) != StdArc::Weight::Zero())
            machine.SetFinal(state, ::fst::Times(machine.Final(state), StdArc::Weight(weight)));
    }
    return machine;
}

// The machine without epsilon arcs, shrunk without changing a path: with each arc's labels and
// weight read as one symbol it is a plain acceptor, which determinizes and minimizes.
StdVectorFst optimized(StdVectorFst machine) {
    ::fst::RmEpsilon(&machine);
    ::fst::EncodeMapper<StdArc> encoder(::fst::kEncodeLabels | ::fst::kEncodeWeights, ::fst::ENCODE);
    ::fst::Encode(&machine, &encoder);
    // With the weights folded into the labels there is nothing left over to carry between states,
    // so determinization ends even on machines with loops. Arcs that write a byte without reading
    // one are kept.
    StdVectorFst deterministic;
    ::fst::Determinize(machine, &deterministic);
    ::fst::Minimize(&deterministic);
    ::fst::Decode(&deterministic, encoder);
    return deterministic;
}

// Both machines are taken by value because sorting reorders their arcs. Paths whose left output
// the right machine does not read disappear, and the result is shrunk before the next operator
// builds on it.
StdVectorFst composed(StdVectorFst left, StdVectorFst right) {
    ::fst::ArcSort(&left, ::fst::OLabelCompare<StdArc>());
    ::fst::ArcSort(&right, ::fst::ILabelCompare<StdArc>());
    StdVectorFst result;
    ::fst::Compose(left, right, &result);
    return optimized(std::move(result));
}

// Decodes one escape after a backslash at `i`; `i` ends on the escape's last character.
char unescape(const std::string& source, std::size_t& i) {
    // A backslash that ends the source makes `at` throw.
    const char c = source.at(++i);
    switch (c) {
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'x': {
        const auto hex = source.substr(i + 1, 2);
        // For \x41, `i` moves from the backslash to the x and then by two to the 1, so the
        // caller's own increment lands behind the escape.
        i += 2;
        return static_cast<char>(std::stoi(hex, nullptr, 16));
    }
    default: return c;
    }
}

// Works on bytes: a multi-byte character in a class contributes each of its bytes separately. A
// caret negates only as the first character, and an escaped one still has its backslash here, so
// it is a plain byte.
std::bitset<256> byteClass(const std::string& body) {
    std::bitset<256> bytes;
    std::size_t i = 0;
    const bool negated = !body.empty() && body[0] == '^';
    if (negated) i = 1;
    std::vector<unsigned char> chars;
    for (; i < body.size(); ++i)
        chars.push_back(static_cast<unsigned char>(body[i] == '\\' ? unescape(body, i) : body[i]));
    // Ranges were kept as '-' between two characters; an escaped '-' was turned into 0x01 markers
    // by the tokenizer, so a bare '-' here is always a range.
    for (std::size_t k = 0; k < chars.size(); ++k) {
        // In "a-z_" the range takes three characters and the underscore is then set alone. A
        // hyphen at either end of the class has no partner on one side and stands for itself.
        if (k + 2 < chars.size() && chars[k + 1] == '-') {
            // The counter is an int so that a range ending at byte 255 can finish.
            for (int c = chars[k]; c <= chars[k + 2]; ++c)
                bytes.set(static_cast<std::size_t>(c));
            k += 2;
        } else {
            bytes.set(chars[k] == 0x01 ? '-' : chars[k]);
        }
    }
    if (negated) bytes.flip();
    // Flipping turns bit 0 on, and label 0 would be epsilon.
    bytes.reset(0);
    return bytes;
}

} // namespace

// Rules and the list of read files stay in the object, so a second call still sees the rules of
// the first.
StdVectorFst RuleCompiler::compile(const std::filesystem::path& file) {
    readFile(file);
    auto found = rules_.find("main");
    if (found == rules_.end()) throw std::runtime_error(file.string() + ": no rule named main");
    auto machine = optimized(found->second);
    ::fst::ArcSort(&machine, ::fst::ILabelCompare<StdArc>());
    return machine;
}

// The pointer leads into the rule map: it is valid while the compiler lives, and reading a file
// that defines the name again changes the machine behind it.
const StdVectorFst* RuleCompiler::rule(const std::string& name) const {
    const auto found = rules_.find(name);
    return found != rules_.end() ? &found->second : nullptr;
}

void RuleCompiler::readFile(const std::filesystem::path& file) {
    // Different spellings of one path must compare equal, or a file would be read twice.
    const auto canonical = std::filesystem::weakly_canonical(file);
    if (std::find(read_.begin(), read_.end(), canonical) != read_.end()) return;
    // Listed before it is parsed, so files that include each other do not recurse without end; the
    // inner include returns at once.
    read_.push_back(canonical);
    const auto source = readSource(canonical);
    if (!source) throw std::runtime_error(canonical.string() + ": cannot be read");

    // Parse this file with its own tokens; an include reads the other file in between.
    const auto outerFile = file_;
    auto outerTokens = std::move(tokens_);
    const auto outerPosition = position_;
    // Set before tokenizing, because error messages and relative paths are built from `file_`.
    file_ = canonical;
    tokens_ = tokenize(*source);
    position_ = 0;
    while (peek().kind != Token::End) {
        const auto name = take();
        if (name.kind != Token::Name) fail("a rule name is expected");
        if (name.value == "include") {
            const auto other = take();
            if (other.kind != Token::Text) fail("include takes a quoted file name");
            // An include takes no semicolon. The call restores this file's tokens, so the loop
            // goes on right after the file name.
            readFile(canonical.parent_path() / other.value);
            continue;
        }
        expectSymbol("=");
        auto machine = parseExpression();
        expectSymbol(";");
        // Stored once the expression is complete, so a rule can extend an earlier one of the same
        // name but cannot refer to itself. A later definition replaces the earlier.
        rules_[name.value] = std::move(machine);
    }
    file_ = outerFile;
    tokens_ = std::move(outerTokens);
    position_ = outerPosition;
}

std::vector<RuleCompiler::Token> RuleCompiler::tokenize(const std::string& source) const {
    std::vector<Token> tokens;
    int line = 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') ++line;
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (c == '#') {
            while (i < source.size() && source[i] != '\n')
                ++i;
            // Steps back so that the loop's increment lands on the newline, which still has to be
            // counted.
            --i;
            continue;
        }
        Token token;
        token.line = line;
        if (c == '"') {
            token.kind = Token::Text;
            // `unescape` moves `i` past the escaped character, so an escaped quote does not close
            // the string.
            for (++i; i < source.size() && source[i] != '"'; ++i)
                token.value += source[i] == '\\' ? unescape(source, i) : source[i];
            if (i >= source.size())
                throw std::runtime_error(file_.string() + ":" + std::to_string(line) + ": open string");
        } else if (c == '[') {
            token.kind = Token::Class;
            for (++i; i < source.size() && source[i] != ']'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
                    token.value += '\x01'; // an escaped hyphen is a plain '-', not a range
                    ++i;
                } else if (source[i] == '\\' && i + 1 < source.size()) {
                    // Other escapes stay undecoded for `byteClass`; copying both characters here
                    // keeps an escaped bracket from closing the class.
                    token.value += source[i];
                    token.value += source[++i];
                } else {
                    token.value += source[i];
                }
            }
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            token.kind = Token::Name;
            while (i < source.size() && (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_'))
                token.value += source[i++];
            --i;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
            token.kind = Token::Number;
            while (i < source.size() &&
                   (std::isdigit(static_cast<unsigned char>(source[i])) || source[i] == '-' || source[i] == '.'))
                token.value += source[i++];
            --i;
        } else {
            token.kind = Token::Symbol;
            token.value = std::string(1, c);
        }
        tokens.push_back(std::move(token));
    }
    // The parser needs this last token: wherever it is taken in place of something else, `fail`
    // follows, so `peek` does not run past the end.
    tokens.push_back(Token{Token::End, "", line});
    return tokens;
}

// The loosest level, grouping from the left: a b | c @ d is ((a b) | c) @ d.
StdVectorFst RuleCompiler::parseExpression() {
    auto machine = parseUnion();
    while (takeSymbol("@"))
        machine = composed(std::move(machine), parseUnion());
    return machine;
}

StdVectorFst RuleCompiler::parseUnion() {
    auto machine = parseConcatenation();
    while (takeSymbol("|"))
        ::fst::Union(&machine, parseConcatenation());
    return machine;
}

// Concatenation has no symbol of its own and goes on while the next token can start an atom. A
// rule without its semicolon therefore runs on into the next rule's name and fails there or at its
// equals sign.
StdVectorFst RuleCompiler::parseConcatenation() {
    auto machine = parsePostfix();
    for (;;) {
        const auto& next = peek();
        const bool startsAtom = next.kind == Token::Name || next.kind == Token::Text || next.kind == Token::Class ||
                                (next.kind == Token::Symbol && next.value == "(");
        if (!startsAtom) return machine;
        ::fst::Concat(&machine, parsePostfix());
    }
}

// Postfix operators apply from left to right, so their order matters: two rounds of a<2.5>* cost
// 5, while a*<2.5> costs 2.5 for any number of rounds.
StdVectorFst RuleCompiler::parsePostfix() {
    auto machine = parseAtom();
    for (;;) {
        if (takeSymbol("*")) {
            ::fst::Closure(&machine, ::fst::CLOSURE_STAR);
        } else if (takeSymbol("+")) {
            ::fst::Closure(&machine, ::fst::CLOSURE_PLUS);
        } else if (takeSymbol("?")) {
            ::fst::Union(&machine, cross("", ""));
        } else if (takeSymbol("<")) {
            const auto weight = take();
            if (weight.kind != Token::Number) fail("a weight is expected after '<'");
            expectSymbol(">");
            machine = weighted(std::move(machine), std::stof(weight.value));
        } else {
            return machine;
        }
    }
}

StdVectorFst RuleCompiler::parseAtom() {
    const auto token = take();
    switch (token.kind) {
    case Token::Text: {
        if (!takeSymbol(":")) return cross(token.value, token.value);
        const auto output = take();
        if (output.kind != Token::Text) fail("a quoted output is expected after ':'");
        return cross(token.value, output.value);
    }
    case Token::Class: return oneByteOf(byteClass(token.value));
    case Token::Symbol:
        if (token.value == "(") {
            auto machine = parseExpression();
            expectSymbol(")");
            return machine;
        }
        break;
    case Token::Name: {
        // The built-in names are tested before the rule map, so a rule with such a name cannot be
        // reached from an expression.
        if (token.value == "any") return oneByteOf(std::bitset<256>().set().reset(0));
        if (token.value == "table" || token.value == "insert" || token.value == "delete") {
            expectSymbol("(");
            if (token.value == "delete") {
                // Any expression may stand inside, weights included; just its output labels are
                // replaced by epsilon.
                auto machine = parseExpression();
                expectSymbol(")");
                ::fst::ArcMap(&machine, ::fst::OutputEpsilonMapper<StdArc>());
                return machine;
            }
            const auto argument = take();
            if (argument.kind != Token::Text) fail(token.value + " takes a quoted text");
            expectSymbol(")");
            return token.value == "table" ? table(argument.value) : cross("", argument.value);
        }
        auto found = rules_.find(token.value);
        if (found == rules_.end()) fail("unknown rule " + token.value);
        // Returned as a copy, so the operators that change machines in place leave the stored rule
        // alone.
        return found->second;
    }
    default: break;
    }
    fail("an expression is expected");
}

StdVectorFst RuleCompiler::table(const std::string& file) const {
    const auto path = file_.parent_path() / file;
    const auto source = readSource(path);
    if (!source) fail("table " + path.string() + " cannot be read");
    std::istringstream in(*source);
    StdVectorFst machine;
    // The start state is not final, so the union begins by accepting nothing and ends up with the
    // rows alone.
    machine.SetStart(machine.AddState());
    std::string row;
    bool any = false;
    while (std::getline(in, row)) {
        if (row.empty() || row[0] == '#') continue;
        // Splits at the first tab: "1", a tab and "one" reads 1 and writes one. Escapes are not
        // decoded here, and rows with the same input all stay as alternatives of equal weight.
        const auto tab = row.find('\t');
        const auto input = row.substr(0, tab);
        const auto output = tab == std::string::npos ? input : row.substr(tab + 1);
        ::fst::Union(&machine, cross(input, output));
        any = true;
    }
    if (!any) fail("table " + path.string() + " has no rows");
    ::fst::RmEpsilon(&machine);
    return machine;
}

// The position moves only on a match, so callers can try one symbol after another. A quoted text
// with the same characters does not match, as its kind differs.
bool RuleCompiler::takeSymbol(const std::string& symbol) {
    if (peek().kind != Token::Symbol || peek().value != symbol) return false;
    ++position_;
    return true;
}

void RuleCompiler::expectSymbol(const std::string& symbol) {
    if (!takeSymbol(symbol)) fail("'" + symbol + "' is expected");
}

void RuleCompiler::fail(const std::string& message) const {
    // Reports the line of the token taken last, so a missing semicolon is reported where the rule
    // ends and not where the next one begins.
    const auto& near = tokens_[position_ > 0 ? position_ - 1 : 0];
    throw std::runtime_error(file_.string() + ":" + std::to_string(near.line) + ": " + message);
}

} // namespace lextide::grammars
