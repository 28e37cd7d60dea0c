/*
 * Turns MIL text into a MilProgram in a single pass. A lexer cuts the text into tokens on demand,
 * and a recursive-descent parser consumes them, with methods that each read one grammar construct
 * and return it. The parser holds the current token and the one after it; take() shifts this pair
 * and asks the lexer for another. The checks concern syntax and a few rules about types: names are
 * not resolved, and values are not compared with the types written before them. The first fault
 * throws, so no partial program is returned.
 */
#include "platform/coreml/mlprogram/MilParser.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform::coreml::mlprogram {
namespace {

using Location = MilProgram::Location;
using Scalar = MilProgram::Scalar;

// Nesting counts against this limit: with 64 guards open the parse goes on, and the 65th fails.
// The error message there spells the number out, so change both together.
constexpr int deepestNesting = 64;

// One lexical unit. `spelling` is a view into the parsed text, so it stays valid after the token
// is gone, but not after the text is. Which of `integer`, `real` and `text` holds the value
// depends on `kind`. A default token has kind `end`, which is what the lexer returns once the text
// runs out.
struct Token {
    enum class Kind : std::uint8_t { identifier, integer, real, text, punctuation, arrow, end };
    Kind kind = Kind::end;
    std::string_view spelling;
    std::int64_t integer = 0;
    double real = 0;
    std::string text; // unescaped string
    Location location;

    // Matches one-character punctuation only; the arrow has a kind of its own and is tested
    // through `kind`.
    bool is(char c) const { return kind == Kind::punctuation && spelling.size() == 1 && spelling[0] == c; }
    // Keywords such as `program` or `func` are not reserved: they arrive as identifiers and gain
    // their meaning only where the parser asks for them.
    bool isWord(std::string_view word) const { return kind == Kind::identifier && spelling == word; }
};

// Plain ASCII ranges, so the result does not depend on the locale, and bytes above 0x7f never
// count as letters.
bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits the text into tokens, one at a time, keeping line and column.
class Lexer {
public:
    // Keeps a view of the text and a reference to the source name, so both must outlive the lexer.
    Lexer(std::string_view text, const std::string& source) : text_(text), source_(source) {}

    [[noreturn]] void fail(const Location& at, const std::string& what) const {
        throw makeMLModelError(MLModelErrorCode::io,
                               source_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " + what);
    }

    // Picks the token's form from its first character. Numbers are tried before the arrow because
    // both can begin with '-': in `-5` a digit follows and number() takes over, while in `->`
    // startsNumber() fails on '>' and the arrow test gets its turn. At the end of the text it
    // returns an `end` token, and does so again on further calls, which lets the parser look ahead
    // past the last real token.
    Token next() {
        skipSpace();
        Token token;
        token.location = here();
        if (position_ >= text_.size()) return token;
        const char c = text_[position_];
        if (isIdentifierStart(c)) return identifier(token);
        if (isDigit(c) || ((c == '-' || c == '+') && startsNumber(position_ + 1)) ||
            (c == '.' && startsNumber(position_)))
            return number(token);
        if (c == '"') return text(token);
        if (c == '-' && peek(1) == '>') {
            token.kind = Token::Kind::arrow;
            token.spelling = text_.substr(position_, 2);
            advance(2);
            return token;
        }
        // The view does not include the literal's terminating zero, so a zero byte in the text is
        // not found here and falls through to the error below.
        if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
            token.kind = Token::Kind::punctuation;
            token.spelling = text_.substr(position_, 1);
            advance(1);
            return token;
        }
        fail(token.location, "unexpected character '" + printable(c) + "'");
    }

private:
    static std::string printable(char c) {
        // The unsigned value keeps the table index below in range for bytes from 0x80 up, which
        // are negative where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) return std::string(1, c);
        static const char* digits = "0123456789abcdef";
        return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    }

    Location here() const { return {line_, column_}; }
    char peek(std::size_t ahead) const { return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0'; }
    // Goes byte by byte because line and column must follow every newline passed, including those
    // inside a string. Columns count bytes, not characters, and a tab counts as one.
    void advance(std::size_t count) {
        for (std::size_t i = 0; i < count && position_ < text_.size(); ++i, ++position_) {
            if (text_[position_] == '\n') {
                ++line_;
                column_ = 1;
            } else {
                ++column_;
            }
        }
    }
    // Only these four characters separate tokens. There is no comment syntax, so a '/' outside a
    // string ends in the "unexpected character" error.
    void skipSpace() {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            advance(1);
        }
    }
    // A digit, a point before a digit, or "inf"/"nan" at `at`.
    bool startsNumber(std::size_t at) const {
        if (at >= text_.size()) return false;
        if (isDigit(text_[at])) return true;
        if (text_[at] == '.' && at + 1 < text_.size() && isDigit(text_[at + 1])) return true;
        // The word must end after its three letters: `-inf` starts a number, but the '-' of
        // `-info` does not.
        const auto rest = text_.substr(at, 3);
        return (rest == "inf" || rest == "nan") && (at + 3 >= text_.size() || !isIdentifierPart(text_[at + 3]));
    }

    Token identifier(Token& token) {
        std::size_t end = position_;
        while (end < text_.size() && isIdentifierPart(text_[end]))
            ++end;
        token.kind = Token::Kind::identifier;
        token.spelling = text_.substr(position_, end - position_);
        advance(end - position_);
        // Unsigned inf and nan come through here because they begin with a letter. Only the whole
        // word counts, so `infinity` stays an identifier; `inf` and `nan` themselves cannot serve
        // as names, since the parser wants an identifier token there.
        if (token.spelling == "inf" || token.spelling == "nan") {
            token.kind = Token::Kind::real;
            token.real = token.spelling == "inf" ? std::numeric_limits<double>::infinity()
                                                 : std::numeric_limits<double>::quiet_NaN();
        }
        return token;
    }

    // Finds where the number ends and leaves the conversion to convert(). A point or an exponent
    // makes it real, whatever its value: `12` and `0x10` are integers, `12.0` and `0x1p3` are
    // reals. Of inf and nan, only the signed forms reach this method.
    Token number(Token& token) {
        const std::size_t start = position_;
        std::size_t end = start;
        bool negative = false;
        if (text_[end] == '-' || text_[end] == '+') negative = text_[end++] == '-';
        const std::size_t digits = end;
        const bool hex = text_.substr(end, 2) == "0x" || text_.substr(end, 2) == "0X";
        bool real = false;
        if (text_.substr(end, 3) == "inf" || text_.substr(end, 3) == "nan") {
            token.kind = Token::Kind::real;
            token.real =
                text_[end] == 'i' ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            if (negative) token.real = -token.real;
            end += 3;
        } else {
            if (hex) end += 2;
            const auto digit = [&](char c) { return hex ? isHexDigit(c) : isDigit(c); };
            while (end < text_.size() && digit(text_[end]))
                ++end;
            if (end < text_.size() && text_[end] == '.') {
                real = true;
                ++end;
                while (end < text_.size() && digit(text_[end]))
                    ++end;
            }
            // In hex, 'e' is a digit, so 'p' marks the exponent; the exponent's own digits are
            // decimal in both cases. Subtracting 32 from a lower-case ASCII letter gives its upper
            // case.
            const char exponent = hex ? 'p' : 'e';
            if (end < text_.size() && (text_[end] == exponent || text_[end] == exponent - 32)) {
                real = true;
                ++end;
                if (end < text_.size() && (text_[end] == '-' || text_[end] == '+')) ++end;
                const std::size_t exponentDigits = end;
                while (end < text_.size() && isDigit(text_[end]))
                    ++end;
                if (end == exponentDigits) fail(token.location, "a number's exponent has no digits");
            }
            convert(token, text_.substr(digits, end - digits), hex, real, negative);
        }
        // Without this test `12ab` would be read as two tokens, `12` and `ab`, and the fault would
        // surface later with a less helpful message.
        if (end < text_.size() && isIdentifierPart(text_[end])) fail(token.location, "malformed number");
        token.spelling = text_.substr(start, end - start);
        advance(end - start);
        return token;
    }

    // Gets the body without its sign and drops "0x" itself, because std::from_chars accepts
    // neither a '+' nor a hex prefix. Both conversions must consume the whole body; stopping early
    // is an error. As an example, `0x1.8p+1` is parsed from `1.8p+1` and gives 1.5 * 2 = 3.
    void convert(Token& token, std::string_view body, bool hex, bool real, bool negative) const {
        if (hex) body.remove_prefix(2);
        if (body.empty() || body == ".") fail(token.location, "malformed number");
        if (!real) {
            std::uint64_t magnitude = 0;
            const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude, hex ? 16 : 10);
            // A negative integer may be one larger in magnitude: the limit is 9223372036854775807
            // without a minus sign and 9223372036854775808 with one.
            const auto limit =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
            if (error != std::errc() || end != body.data() + body.size() || magnitude > limit) {
                fail(token.location, "the integer " + std::string(body) + " is out of range");
            }
            token.kind = Token::Kind::integer;
            // Negating while still unsigned avoids signed overflow at the lowest value: 0 - 2^63
            // wraps to 2^63, which then converts to -2^63.
            token.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
            return;
        }
        double value = 0;
        const auto format = hex ? std::chars_format::hex : std::chars_format::general;
        const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, format);
        if (end != body.data() + body.size() || (error != std::errc() && error != std::errc::result_out_of_range)) {
            fail(token.location, "malformed number");
        }
        if (error == std::errc::result_out_of_range) {
            fail(token.location, "the number " + std::string(body) + " does not fit a double");
        }
        token.kind = Token::Kind::real;
        // Applying the sign last keeps negative zero: `-0.0` yields -0.0, whereas the integer `-0`
        // yields a plain 0.
        token.real = negative ? -value : value;
    }

    // Collects the unescaped content in `value` while `end` runs over the raw text; `spelling`
    // keeps the quotes and backslashes. An escape consumes both of its characters in one round, so
    // an escaped quote does not close the string. Raw line breaks are accepted as content. Errors
    // point at the opening quote, not at the place where reading stopped.
    Token text(Token& token) {
        std::size_t end = position_ + 1;
        std::string value;
        for (;;) {
            if (end >= text_.size()) fail(token.location, "a string is not closed");
            const char c = text_[end++];
            if (c == '"') break;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (end >= text_.size()) fail(token.location, "a string is not closed");
            const char escaped = text_[end++];
            switch (escaped) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"':
            case '\\':
            case '\'': value += escaped; break;
            default: fail(token.location, std::string("unknown escape \\") + printable(escaped) + " in a string");
            }
        }
        token.kind = Token::Kind::text;
        token.text = std::move(value);
        token.spelling = text_.substr(position_, end - position_);
        advance(end - position_);
        return token;
    }

    std::string_view text_;
    const std::string& source_;
    std::size_t position_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// Tells whether a word can begin a type. Callers look at the following token as well, because
// these words are not reserved and may also name an operation or a variable.
bool isTypeWord(const Token& token) {
    if (token.kind != Token::Kind::identifier) return false;
    const auto& word = token.spelling;
    return word == "tensor" || word == "state" || word == "dict" || word == "list" || word == "tuple" ||
           elementTypeFromName(word).has_value();
}

// Recursive descent over the grammar of model.mil, with one token of look-ahead beyond the current one.
class Parser {
public:
    // Both token slots must be filled before a grammar method runs, since those methods inspect
    // `current_` and `following_` without asking the lexer.
    Parser(std::string_view text, const std::string& source) : lexer_(text, source) {
        current_ = lexer_.next();
        following_ = lexer_.next();
    }

    // Consumes the tokens as it goes, so one Parser can read one program. The loop over functions
    // stops at the first word other than `func`, and the check for '}' then reports whatever
    // stands there.
    MilProgram program() {
        MilProgram program;
        expectWord("program");
        expect('(', "after program");
        if (current_.kind != Token::Kind::integer && current_.kind != Token::Kind::real)
            fail("expected the program version");
        // Kept as spelled rather than as a number, so `1.0` does not turn into `1` on the way.
        program.version = std::string(take().spelling);
        expect(')', "after the program version");
        if (current_.is('[')) program.attributes = attributes();
        expect('{', "to open the program");
        while (current_.isWord("func"))
            program.functions.push_back(function());
        expect('}', "to close the program (or \"func\" to start a function)");
        if (current_.kind != Token::Kind::end) fail("unexpected text after the program");
        // The whole text has been read by now and no single token is to blame, so the fault is
        // placed at the very start.
        if (program.functions.empty()) lexer_.fail({1, 1}, "the program has no function");
        return program;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { lexer_.fail(current_.location, what); }

    // Returns the current token and shifts the pair. As the lexer runs one token ahead, a
    // malformed token is reported while the one before it is still unchecked, so a lexical fault
    // can win over a grammar fault just in front of it.
    Token take() {
        Token taken = std::move(current_);
        current_ = std::move(following_);
        following_ = lexer_.next();
        return taken;
    }
    void expect(char c, const char* where) {
        if (!current_.is(c)) fail(std::string("expected '") + c + "' " + where + describeCurrent());
        take();
    }
    void expectWord(std::string_view word) {
        if (!current_.isWord(word)) fail("expected \"" + std::string(word) + "\"" + describeCurrent());
        take();
    }
    // Cuts the spelling at 40 characters so that a long string does not swamp the message.
    std::string describeCurrent() const {
        if (current_.kind == Token::Kind::end) return ", found the end of the text";
        return ", found \"" + std::string(current_.spelling.substr(0, 40)) + "\"";
    }
    std::string identifier(const char* what) {
        if (current_.kind != Token::Kind::identifier) fail(std::string("expected ") + what + describeCurrent());
        return std::string(take().spelling);
    }

    // Guards the depth of nested types, values and blocks.
    class Nesting {
    public:
        explicit Nesting(Parser& parser) : parser_(parser) {
            // When this throws, the destructor does not run and `depth_` stays raised. That has no
            // effect, because the exception ends the parse.
            if (++parser_.depth_ > deepestNesting) parser_.fail("nesting is deeper than 64 levels");
        }
        ~Nesting() { --parser_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& parser_;
    };

    // Reads `func name<opset>(parameters) [attributes] { ... } -> (outputs);`, where the
    // attributes may be absent. The closing ';' is taken here and not in block(), because block()
    // also reads the blocks nested in operations.
    MilProgram::Function function() {
        MilProgram::Function function;
        function.location = current_.location;
        expectWord("func");
        function.name = identifier("the function name");
        expect('<', "before the function's opset");
        function.opset = identifier("the function's opset");
        expect('>', "after the function's opset");
        function.parameters = variables("the function's parameters");
        if (current_.is('[')) function.attributes = attributes();
        function.body = block();
        expect(';', "after the function body");
        return function;
    }

    // "(" [type name {"," type name}] ")"
    std::vector<MilProgram::Variable> variables(const char* what) {
        // A comma is demanded before every variable but the first. A trailing comma therefore
        // fails: after it, type() finds ')' instead of a type.
        std::vector<MilProgram::Variable> list;
        expect('(', (std::string("to open ") + what).c_str());
        while (!current_.is(')')) {
            if (!list.empty()) expect(',', (std::string("between ") + what).c_str());
            MilProgram::Variable variable;
            variable.location = current_.location;
            variable.type = type();
            variable.name = identifier("a parameter name");
            list.push_back(std::move(variable));
        }
        take();
        return list;
    }

    // "{" statements "}" "->" "(" names ")"
    MilProgram::Block block() {
        const Nesting nesting(*this);
        MilProgram::Block block;
        block.location = current_.location;
        expect('{', "to open a block");
        while (!current_.is('}')) {
            // Without this test, statement() would report the end of the text as a missing
            // operation instead of an open block.
            if (current_.kind == Token::Kind::end) fail("a block is not closed");
            block.operations.push_back(statement());
        }
        take();
        if (current_.kind != Token::Kind::arrow) fail("expected \"->\" and the block's outputs" + describeCurrent());
        take();
        expect('(', "to open the block's outputs");
        while (!current_.is(')')) {
            if (!block.outputs.empty()) expect(',', "between the block's outputs");
            // Output names are stored as written; whether the block defines them is not checked
            // here.
            block.outputs.push_back(identifier("an output name"));
        }
        take();
        return block;
    }

    MilProgram::Operation statement() {
        MilProgram::Operation operation;
        operation.location = current_.location;
        // A type word followed by '(' is an operation of that name that has no outputs. Otherwise
        // it begins the typed outputs, as in `int32 a, int32 b = split(...)`.
        if (isTypeWord(current_) && !following_.is('(')) {
            for (;;) {
                MilProgram::Variable output;
                output.location = current_.location;
                output.type = type();
                output.name = identifier("an output name");
                operation.outputs.push_back(std::move(output));
                if (!current_.is(',')) break;
                take();
            }
            expect('=', "after the outputs of a statement");
        }
        // The recorded position is that of the operation's name, even when outputs stand in front
        // of it.
        operation.location = current_.location;
        operation.kind = identifier("an operation");
        expect('(', ("to open the arguments of " + operation.kind).c_str());
        while (!current_.is(')')) {
            if (!operation.arguments.empty()) expect(',', ("between the arguments of " + operation.kind).c_str());
            operation.arguments.push_back(argument());
        }
        take();
        if (current_.is('[')) operation.attributes = attributes();
        // The previous block's outputs have been read up to their ')', so a '(' seen here opens
        // the inputs of a further block. A ';' has two uses, told apart by the token after it:
        // before '{' or '(' it separates blocks, since no statement begins with either, and
        // otherwise it ends this statement.
        while (current_.is('{') || current_.is('(')) {
            MilProgram::Block nested;
            std::vector<MilProgram::Variable> inputs;
            if (current_.is('(')) inputs = variables("a block's inputs");
            nested = block();
            nested.inputs = std::move(inputs);
            operation.blocks.push_back(std::move(nested));
            // Blocks may be separated by ';' as the function body is closed by one.
            if (current_.is(';') && (following_.is('{') || following_.is('('))) take();
        }
        expect(';', ("after the operation " + operation.kind).c_str());
        return operation;
    }

    MilProgram::Argument argument() {
        MilProgram::Argument argument;
        argument.name = identifier("an argument name");
        expect('=', ("after the argument " + argument.name).c_str());
        argument.value = value();
        return argument;
    }

    std::vector<MilProgram::Argument> attributes() {
        std::vector<MilProgram::Argument> list;
        expect('[', "to open attributes");
        while (!current_.is(']')) {
            if (!list.empty()) expect(',', "between attributes");
            list.push_back(argument());
        }
        take();
        return list;
    }

    // Two tokens are enough to tell the three forms apart: '(' opens a tuple, a type word before
    // '(' or '<' opens a literal, and any other identifier is a reference. A variable called
    // `state` can thus still be referred to, as in `x = state`.
    MilProgram::Value value() {
        const Nesting nesting(*this);
        MilProgram::Value value;
        value.location = current_.location;
        if (current_.is('(')) {
            take();
            value.kind = MilProgram::Value::Kind::tuple;
            while (!current_.is(')')) {
                if (!value.members.empty()) expect(',', "between the members of a tuple");
                // `this->` is needed because the local variable hides the method of the same name.
                value.members.push_back(this->value());
            }
            take();
            return value;
        }
        if (isTypeWord(current_) && (following_.is('(') || following_.is('<'))) {
            value.kind = MilProgram::Value::Kind::literal;
            value.literal = literal();
            return value;
        }
        value.kind = MilProgram::Value::Kind::reference;
        value.name = identifier("a variable name or a literal");
        return value;
    }

    // The type is read first because it decides how the value is parsed; BLOBFILE is tested before
    // that and so is accepted after every type. A lone scalar is stored as the single element of
    // `values`, just as `[1]` would be. Neither the number of values nor their kinds are compared
    // with the type here; constantFromLiteral does that.
    MilProgram::Literal literal() {
        MilProgram::Literal literal;
        literal.location = current_.location;
        literal.type = type();
        expect('(', "to open a literal's value");
        if (current_.isWord("BLOBFILE")) {
            literal.blob = blobFile();
        } else if (literal.type.kind == MilType::Kind::dictionary) {
            literal.entries = dictionary();
        } else if (literal.type.kind == MilType::Kind::tuple || literal.type.kind == MilType::Kind::list) {
            literal.structured = structured();
        } else if (current_.is('[')) {
            nested(literal.values);
        } else {
            literal.values.push_back(scalar());
        }
        expect(')', "to close a literal's value");
        return literal;
    }

    // Path and offset are typed literals themselves, as in `BLOBFILE(path = string("w.bin"),
    // offset = uint64(64))`, and must come in this order. The test is on the kind of the value,
    // not on the type written before it.
    MilProgram::Literal::Blob blobFile() {
        take();
        expect('(', "after BLOBFILE");
        MilProgram::Literal::Blob blob;
        expectWord("path");
        expect('=', "after path");
        const auto path = literal();
        if (path.values.size() != 1 || path.values[0].kind != Scalar::Kind::text)
            lexer_.fail(path.location, "a BLOBFILE path must be a string");
        blob.path = path.values[0].text;
        expect(',', "between the path and the offset of a BLOBFILE");
        expectWord("offset");
        expect('=', "after offset");
        const auto offset = literal();
        if (offset.values.size() != 1 || offset.values[0].kind != Scalar::Kind::integer ||
            offset.values[0].integer < 0) {
            lexer_.fail(offset.location, "a BLOBFILE offset must be a whole number");
        }
        blob.offset = static_cast<std::uint64_t>(offset.values[0].integer);
        expect(')', "to close BLOBFILE");
        return blob;
    }

    // Reads entries of the form `{key, value}` with a scalar on either side. The comma between
    // entries is optional, and one after the last entry is accepted.
    std::vector<std::pair<Scalar, Scalar>> dictionary() {
        std::vector<std::pair<Scalar, Scalar>> entries;
        expect('{', "to open a dictionary");
        while (!current_.is('}')) {
            expect('{', "to open a dictionary entry");
            std::pair<Scalar, Scalar> entry;
            entry.first = scalar();
            expect(',', "between a dictionary key and its value");
            entry.second = scalar();
            expect('}', "to close a dictionary entry");
            entries.push_back(std::move(entry));
            if (current_.is(',')) take();
        }
        take();
        return entries;
    }

    // A scalar, or "(", "[" or "{" around members separated by commas (a dictionary's entries
    // need none between them).
    MilProgram::Literal::Structured structured() {
        const Nesting nesting(*this);
        MilProgram::Literal::Structured value;
        // Zero means that no bracket was found, in which case the value is a single scalar.
        const char close = current_.is('(') ? ')' : current_.is('[') ? ']' : current_.is('{') ? '}' : 0;
        if (close == 0) {
            value.scalar = scalar();
            return value;
        }
        value.open = current_.spelling[0];
        take();
        while (!current_.is(close)) {
            // Inside '{', a member that itself begins with '{' needs no comma before it: `{{"a",
            // 1} {"b", 2}}` gives two members, and so does the same text with a comma between
            // them.
            const bool entry = value.open == '{' && current_.is('{');
            if (!value.members.empty() && !entry) {
                expect(',', "between the members of a value");
                if (value.open == '{' && current_.is(close)) break; // a dictionary's last entry may end in a comma
            }
            value.members.push_back(structured());
        }
        take();
        return value;
    }

    // "[" [ (scalar | nested) {"," ...} ] "]", flattened in row-major order.
    void nested(std::vector<Scalar>& into) {
        const Nesting nesting(*this);
        expect('[', "to open a list of values");
        // `into` is shared by all levels, so its size cannot tell whether this list already has a
        // member. In `[[1, 2], [3, 4]]` the second inner list starts with two values stored, yet
        // must not expect a comma before the 3.
        bool first = true;
        while (!current_.is(']')) {
            if (!first) expect(',', "between values");
            first = false;
            if (current_.is('[')) {
                nested(into);
            } else {
                into.push_back(scalar());
            }
        }
        take();
    }

    Scalar scalar() {
        Scalar scalar;
        switch (current_.kind) {
        case Token::Kind::integer:
            scalar.kind = Scalar::Kind::integer;
            scalar.integer = current_.integer;
            // An integer fills `real` too, so readers that want a floating-point value need not
            // look at the kind. Above 2^53 this copy may be rounded, while `integer` stays exact.
            scalar.real = static_cast<double>(current_.integer);
            break;
        case Token::Kind::real:
            scalar.kind = Scalar::Kind::real;
            scalar.real = current_.real;
            break;
        case Token::Kind::text:
            scalar.kind = Scalar::Kind::text;
            scalar.text = current_.text;
            break;
        case Token::Kind::identifier:
            if (current_.spelling != "true" && current_.spelling != "false")
                fail("expected a value" + describeCurrent());
            scalar.kind = Scalar::Kind::boolean;
            scalar.boolean = current_.spelling == "true";
            break;
        default: fail("expected a value" + describeCurrent());
        }
        take();
        return scalar;
    }

    // A bare element name and `tensor<..., []>` give the same result, a tensor without dimensions,
    // so `int32(1)` and `tensor<int32, []>(1)` cannot be told apart afterwards.
    MilType type() {
        const Nesting nesting(*this);
        if (current_.kind != Token::Kind::identifier) fail("expected a type" + describeCurrent());
        const auto word = std::string(current_.spelling);
        if (auto element = elementTypeFromName(word)) {
            take();
            return MilType::tensor(*element, {});
        }
        MilType type;
        if (word == "tensor") {
            take();
            expect('<', "after tensor");
            // Remembered because identifier() moves past the name, and an unknown element type
            // should be reported where it stands.
            const auto elementAt = current_.location;
            const auto elementName = identifier("an element type");
            const auto element = elementTypeFromName(elementName);
            if (!element) lexer_.fail(elementAt, "unknown element type \"" + elementName + "\"");
            type = MilType::tensor(*element, {});
            expect(',', "after a tensor's element type");
            expect('[', "to open a tensor's shape");
            while (!current_.is(']')) {
                if (!type.dims.empty()) expect(',', "between dimensions");
                type.dims.push_back(dimension());
            }
            take();
            expect('>', "to close a tensor type");
            return type;
        }
        if (word == "state")
            type.kind = MilType::Kind::state;
        else if (word == "dict")
            type.kind = MilType::Kind::dictionary;
        else if (word == "list")
            type.kind = MilType::Kind::list;
        else if (word == "tuple")
            type.kind = MilType::Kind::tuple;
        else
            fail("unknown type \"" + word + "\"");
        take();
        expect('<', ("after " + word).c_str());
        type.parameters.push_back(this->type());
        // After a comma in a list type, a token that is not an identifier is read as the length
        // and dropped: `list<int32, 4>` ends up with one parameter, as `list<int32>` does.
        while (current_.is(',')) {
            take();
            if (type.kind == MilType::Kind::list && current_.kind != Token::Kind::identifier) {
                dimension(); // a list's length says nothing this reader needs
                continue;
            }
            type.parameters.push_back(this->type());
        }
        expect('>', ("to close " + word).c_str());
        // Zero stands for any count, which is what a tuple may have; since the first parameter is
        // read unconditionally, it has at least one.
        const std::size_t wanted = type.kind == MilType::Kind::dictionary ? 2
                                   : type.kind == MilType::Kind::tuple    ? 0
                                                                          : 1;
        if (wanted != 0 && type.parameters.size() != wanted) fail(word + " takes " + std::to_string(wanted) + " types");
        if (type.kind == MilType::Kind::state && !type.parameters[0].isTensor()) fail("a state must hold a tensor");
        return type;
    }

    // Returns -1 for a size the text leaves open, whether written as `?` or as a name; the name
    // itself is not kept.
    std::int64_t dimension() {
        if (current_.is('?')) {
            take();
            return -1;
        }
        if (current_.kind == Token::Kind::identifier) {
            take(); // a symbolic dimension: known only when the program runs
            return -1;
        }
        if (current_.kind != Token::Kind::integer || current_.integer < 0 ||
            current_.integer > std::numeric_limits<std::int32_t>::max()) {
            fail("expected a dimension from 0 to 2147483647" + describeCurrent());
        }
        return take().integer;
    }

    Lexer lexer_;
    Token current_;
    Token following_;
    int depth_ = 0;
};

} // namespace

// The parser exists only for this expression, so its view of `text` and its reference to `source`
// do not outlast the arguments.
MilProgram parseMil(std::string_view text, const std::string& source) { return Parser(text, source).program(); }

} // namespace platform::coreml::mlprogram
