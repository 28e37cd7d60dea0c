/*
 * Writes a MilProgram back as MIL text. The helpers return strings for single constructs, and
 * their callers join them; printMil puts the header and the functions around the result. blockText
 * and statementText call each other for nested blocks and pass the indentation down. The text
 * follows the data and not the original layout: spacing, the spelling of floats and the inner
 * brackets of tensor values come out in one fixed form.
 */
#include "platform/coreml/mlprogram/MilPrinter.hpp"

#include <charconv>
#include <cmath>

// The printer follows the program's own nesting, which parseMil and PackageModel::read bound.
namespace platform::coreml::mlprogram {
namespace {

using Scalar = MilProgram::Scalar;

// A tensor without dimensions is written as its bare element name, the short form the parser reads
// as the same type. A negative dimension becomes `?`, so sizes 2 and -1 give `tensor<int32, [2,
// ?]>`.
std::string typeText(const MilType& type) {
    const auto members = [&](const char* prefix) {
        std::string text = prefix;
        for (std::size_t i = 0; i < type.parameters.size(); ++i)
            text += (i ? ", " : "") + typeText(type.parameters[i]);
        return text + ">";
    };
    switch (type.kind) {
    case MilType::Kind::tensor: {
        if (type.dims.empty()) return std::string(name(type.element));
        std::string text = "tensor<" + std::string(name(type.element)) + ", [";
        for (std::size_t i = 0; i < type.dims.size(); ++i)
            text += (i ? ", " : "") + (type.dims[i] < 0 ? std::string("?") : std::to_string(type.dims[i]));
        return text + "]>";
    }
    case MilType::Kind::state: return members("state<");
    case MilType::Kind::dictionary: return members("dict<");
    case MilType::Kind::list: return members("list<");
    case MilType::Kind::tuple: return members("tuple<");
    }
    return {};
}

// An exact C99 hexadecimal float ("0x1.8p+1", "-0x0p+0"), or inf, -inf, nan.
std::string realText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char digits[64];
    // Takes the absolute value because std::to_chars writes no "0x", and a minus sign of its own
    // would land behind the prefix added below. The sign is taken from signbit, which also sees
    // that of -0.0. For -3 the digits are `1.8p+1` and the result is `-0x1.8p+1`.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, std::fabs(value), std::chars_format::hex);
    (void)error; // 64 characters hold every double
    return (std::signbit(value) ? "-0x" : "0x") + std::string(digits, end);
}

// Escapes the quote, the backslash and the three control characters that have an escape in the
// lexer. Other bytes are copied unchanged, as the lexer accepts them raw.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// The kind selects the field, so an integer stays an integer in the text even inside a
// floating-point tensor.
std::string scalarText(const Scalar& scalar) {
    switch (scalar.kind) {
    case Scalar::Kind::integer: return std::to_string(scalar.integer);
    case Scalar::Kind::real: return realText(scalar.real);
    case Scalar::Kind::boolean: return scalar.boolean ? "true" : "false";
    case Scalar::Kind::text: return quoted(scalar.text);
    }
    return {};
}

// Depth bounded by the parser's nesting limit.
std::string structuredText(const MilProgram::Literal::Structured& value) {
    if (value.open == 0) return scalarText(value.scalar);
    const char close = value.open == '(' ? ')' : value.open == '[' ? ']' : '}';
    std::string text(1, value.open);
    for (std::size_t i = 0; i < value.members.size(); ++i)
        text += (i ? ", " : "") + structuredText(value.members[i]);
    return text + close;
}

// The order of the tests matters: structured and BLOBFILE values are recognised by what is set,
// before the type is looked at, because either can go with a dictionary or list type and would
// otherwise print as an empty value.
std::string literalBody(const MilProgram::Literal& literal) {
    if (literal.structured) return structuredText(*literal.structured);
    if (literal.blob) {
        return "BLOBFILE(path = string(" + quoted(literal.blob->path) + "), offset = uint64(" +
               std::to_string(literal.blob->offset) + "))";
    }
    if (literal.type.kind == MilType::Kind::dictionary) {
        std::string text = "{";
        for (std::size_t i = 0; i < literal.entries.size(); ++i) {
            const auto& [key, value] = literal.entries[i];
            text += (i ? ", {" : "{") + scalarText(key) + ", " + scalarText(value) + "}";
        }
        return text + "}";
    }
    if (literal.type.isTensor() && literal.type.dims.empty() && literal.values.size() == 1)
        return scalarText(literal.values.front());
    // Values are written as one flat list, since the shape is already in the type: a 2 by 2 tensor
    // read from `[[1, 2], [3, 4]]` prints as `[1, 2, 3, 4]`, which the parser flattens to the same
    // values.
    std::string text = "[";
    for (std::size_t i = 0; i < literal.values.size(); ++i)
        text += (i ? ", " : "") + scalarText(literal.values[i]);
    return text + "]";
}

// A value of kind literal must have `literal` set, as it is dereferenced without a test.
std::string valueText(const MilProgram::Value& value) {
    switch (value.kind) {
    case MilProgram::Value::Kind::reference: return value.name;
    case MilProgram::Value::Kind::literal:
        return typeText(value.literal->type) + "(" + literalBody(*value.literal) + ")";
    case MilProgram::Value::Kind::tuple: {
        std::string text = "(";
        for (std::size_t i = 0; i < value.members.size(); ++i)
            text += (i ? ", " : "") + valueText(value.members[i]);
        return text + ")";
    }
    }
    return {};
}

std::string argumentsText(const std::vector<MilProgram::Argument>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        text += (i ? ", " : "") + arguments[i].name + " = " + valueText(arguments[i].value);
    return text;
}

std::string attributesText(const std::vector<MilProgram::Argument>& attributes) {
    return attributes.empty() ? std::string() : "[" + argumentsText(attributes) + "]";
}

// Adds no parentheses, because parameters and block inputs need them while a statement's outputs
// must not have them; the callers write them.
std::string variablesText(const std::vector<MilProgram::Variable>& variables) {
    std::string text;
    for (std::size_t i = 0; i < variables.size(); ++i)
        text += (i ? ", " : "") + typeText(variables[i].type) + " " + variables[i].name;
    return text;
}

// Declared ahead because statements contain blocks and blocks contain statements.
std::string blockText(const MilProgram::Block& block, const std::string& indent);

// Nested blocks follow each other with just a space, without the optional ';' between them, and
// the one at the end closes the statement. The extra four spaces passed to blockText put a nested
// block's closing brace level with this statement.
std::string statementText(const MilProgram::Operation& operation, const std::string& indent) {
    std::string text = indent;
    if (!operation.outputs.empty()) text += variablesText(operation.outputs) + " = ";
    text += operation.kind + "(" + argumentsText(operation.arguments) + ")" + attributesText(operation.attributes);
    for (const auto& nested : operation.blocks) {
        text += " ";
        if (!nested.inputs.empty()) text += "(" + variablesText(nested.inputs) + ") ";
        text += blockText(nested, indent + "    ");
    }
    return text + ";\n";
}

// "{ statements } -> (outputs)", the closing brace at `indent` less four spaces.
std::string blockText(const MilProgram::Block& block, const std::string& indent) {
    std::string text = "{\n";
    for (const auto& operation : block.operations)
        text += statementText(operation, indent);
    // Needs an indent of at least four characters for the brace to step back; the calls here pass
    // twelve or more.
    text += indent.substr(0, indent.size() - 4) + "} -> (";
    for (std::size_t i = 0; i < block.outputs.size(); ++i)
        text += (i ? ", " : "") + block.outputs[i];
    return text + ")";
}

} // namespace

std::string printMil(const MilProgram& program) {
    std::string text = "program(" + program.version + ")\n";
    if (!program.attributes.empty()) text += attributesText(program.attributes) + "\n";
    text += "{\n";
    for (const auto& function : program.functions) {
        // The twelve spaces place statements at column 12 and the body's closing brace at 8.
        text += "    func " + function.name + "<" + function.opset + ">(" + variablesText(function.parameters) + ")" +
                attributesText(function.attributes) + " " + blockText(function.body, std::string(12, ' ')) + ";\n";
    }
    return text + "}\n";
}

} // namespace platform::coreml::mlprogram
