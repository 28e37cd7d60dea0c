/*
 * Feeds program texts to parseMil and checks the resulting tree, the text printMil makes of it and
 * the messages of rejected input. Valid programs are examined by walking from functions to
 * operations, attributes and nested blocks. Invalid ones go through parseError, which turns the
 * thrown error into its description, so that the line and column in it can be compared exactly.
 * Many of them are built with wrapped, whose fixed header determines those line numbers.
 */
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "platform/coreml/mlprogram/MilPrinter.hpp"

#include "platform/core/PlatformError.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::coreml::mlprogram;
using Scalar = MilProgram::Scalar;

namespace {

// Two functions in the layouts both compiler generations write: the newer bare scalars, and
// the older rank-0 tensor spelling with a state parameter and a multi-output split.
constexpr const char* twoGenerations = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3405.2.1"}, {"coremlc-version", "3405.2.1"}})]
{
    func main<ios18>(tensor<fp32, [1, 80, ?]> x, state<tensor<fp16, [1, 8, 64]>> kv) {
            tensor<int32, [3]> perm = const()[name = string("perm"), val = tensor<int32, [3]>([0, 2, 1])];
            tensor<fp16, [2, 2]> table = const()[name = string("t"), val = tensor<fp16, [2, 2]>([[0x1.8p+1, -0x1p+0], [inf, -inf]])];
            tensor<fp32, [64, 32]> w = const()[name = string("w"), val = tensor<fp32, [64, 32]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            fp32 eps = const()[name = string("eps"), val = fp32(1e-05)];
            tensor<fp32, [1, ?, 80]> y = transpose(perm = perm, x = x)[name = string("transpose_0")];
            tensor<fp32, [1, ?, 160]> z = concat(axis = int32(-1), interleave = bool(false), values = (y, y))[name = string("cat")];
            write_state(data = table, input = kv)[name = string("ws")];
        } -> (z, y);
    func older<ios16>(tensor<fp32, [4, 6]> x) {
            tensor<int32, []> axis = const()[name = tensor<string, []>("axis"), val = tensor<int32, []>(1)];
            tensor<fp32, [4, 3]> a, tensor<fp32, [4, 3]> b = split(axis = axis, num_splits = tensor<int32, []>(2), x = x)[name = tensor<string, []>("split_0")];
        } -> (b);
}
)";

// Returns the description of the PlatformError that parsing throws. If the text parses after all,
// the test is marked as failed and an empty string comes back, so the caller carries on to its own
// comparison.
std::string parseError(const std::string& text) {
    try {
        parseMil(text, "model.mil");
    } catch (const platform::PlatformError& error) {
        return error.localizedDescription();
    }
    ADD_FAILURE() << "parsed: " << text;
    return {};
}

std::string wrapped(const std::string& statements) {
    return "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n" + statements + "\n    } -> (x);\n}\n";
}

} // namespace

TEST(MilParser, ReadsBothCompilerGenerations) {
    const auto program = parseMil(twoGenerations, "model.mil");
    EXPECT_EQ(program.version, "1.3");
    ASSERT_EQ(program.attributes.size(), 1u);
    ASSERT_EQ(program.attributes[0].value.literal->entries.size(), 2u);
    EXPECT_EQ(program.attributes[0].value.literal->entries[1].second.text, "3405.2.1");
    ASSERT_EQ(program.functions.size(), 2u);

    const auto& main = *program.function("main");
    EXPECT_EQ(main.opset, "ios18");
    ASSERT_EQ(main.parameters.size(), 2u);
    EXPECT_EQ(main.parameters[0].type.describe(), "tensor<fp32, [1, 80, ?]>");
    EXPECT_EQ(main.parameters[1].type.describe(), "state<tensor<fp16, [1, 8, 64]>>");
    EXPECT_EQ(main.body.outputs, (std::vector<std::string>{"z", "y"}));
    const auto& ops = main.body.operations;
    // Constants are operations too: four of them, then transpose, concat and write_state. The
    // indices used below follow that order in the text.
    ASSERT_EQ(ops.size(), 7u);

    const auto& table = ops[1].attribute("val")->value.literal->values;
    ASSERT_EQ(table.size(), 4u);
    // Hexadecimal floats are read by value: 0x1.8p+1 is 1.5 times 2. The nested rows arrive as one
    // flat list, row after row.
    EXPECT_EQ(table[0].real, 3.0);
    EXPECT_EQ(table[1].real, -1.0);
    // isinf accepts either sign, so the sign is checked separately.
    EXPECT_TRUE(std::isinf(table[2].real) && table[2].real > 0);
    EXPECT_TRUE(std::isinf(table[3].real) && table[3].real < 0);
    const auto& blob = ops[2].attribute("val")->value.literal->blob;
    ASSERT_TRUE(blob);
    // The path keeps its @model_path prefix as written; the parser does not replace it.
    EXPECT_EQ(blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(blob->offset, 64u);
    // A bare fp32 is described as a tensor of rank 0, so the newer spelling yields the same kind
    // of type as the older tensor<int32, []> checked further down.
    EXPECT_EQ(ops[3].outputs[0].type.describe(), "tensor<fp32, []>");
    EXPECT_DOUBLE_EQ(ops[3].attribute("val")->value.literal->values[0].real, 1e-5);

    EXPECT_EQ(ops[4].kind, "transpose");
    EXPECT_EQ(ops[4].operationName(), "transpose_0");
    EXPECT_EQ(ops[4].argument("x")->value.name, "x");
    const auto& values = ops[5].argument("values")->value;
    // The parenthesized list becomes one tuple value, and naming y twice gives two members.
    EXPECT_EQ(values.kind, MilProgram::Value::Kind::tuple);
    ASSERT_EQ(values.members.size(), 2u);
    EXPECT_EQ(ops[5].argument("axis")->value.literal->values[0].integer, -1);
    EXPECT_EQ(ops[5].argument("interleave")->value.literal->values[0].kind, Scalar::Kind::boolean);
    // The statement has no result on its left side, which must give an empty list of outputs and
    // not an error.
    EXPECT_TRUE(ops[6].outputs.empty());
    EXPECT_EQ(ops[6].kind, "write_state");
    // Lines are counted from 1, beginning with program(1.3). Adding or removing a line above
    // write_state in the text changes this number.
    EXPECT_EQ(ops[6].location.line, 11);

    const auto& older = *program.function("older");
    // Here the name is spelled tensor<string, []>("axis") instead of string("axis"), and it must
    // read the same.
    EXPECT_EQ(older.body.operations[0].operationName(), "axis");
    EXPECT_EQ(older.body.operations[0].outputs[0].type, MilType::tensor(MilElementType::int32, {}));
    ASSERT_EQ(older.body.operations[1].outputs.size(), 2u);
    EXPECT_EQ(older.body.operations[1].outputs[1].name, "b");
}

// Typed tuples and lists in a function's attributes (flexible-shape information, say) are kept
// as written and print back to the same text; an unbalanced one names its place.
TEST(MilParser, KeepsTypedTupleAndListAttributes) {
    // Two levels of tuples around dictionaries, with a list of unknown length inside and a -1 as
    // its last number, so nesting, unknown sizes and negative values are covered by one attribute.
    const std::string attribute =
        "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, "
        "?>>>>(((\"DefaultShapes\", {{\"x\", [1, 1]}}), (\"RangeDims\", {{\"x\", [[1, 1], [1, 512]]}, {\"y\", [[2, 2], "
        "[1, -1]]}})))";
    const auto text = "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [2]> x) [Flexible = " + attribute +
                      ", Sizes = list<int32, 3>([1, 2, 3])] {\n    } -> (x);\n}\n";
    const auto program = parseMil(text, "model.mil");
    const auto& attributes = program.functions.at(0).attributes;
    ASSERT_EQ(attributes.size(), 2u);
    const auto& flexible = *attributes[0].value.literal;
    EXPECT_EQ(flexible.type.kind, MilType::Kind::tuple);
    ASSERT_TRUE(flexible.structured);
    const auto& ranges = flexible.structured->members.at(1); // ("RangeDims", {...})
    EXPECT_EQ(ranges.members.at(0).scalar.text, "RangeDims");
    EXPECT_EQ(ranges.members.at(1).members.size(), 2u); // two dictionary entries
    // Step by step: the dictionary of RangeDims, its second entry "y", that entry's value, the
    // second pair [1, -1] and the pair's second number.
    EXPECT_EQ(ranges.members.at(1).members.at(1).members.at(1).members.at(1).members.at(1).scalar.integer, -1);
    const auto printed = printMil(program);
    EXPECT_NE(printed.find("[[1, 1], [1, 512]]"), std::string::npos) << printed;
    // The printed text is compared with a second round of parsing and printing, not with the
    // input, whose spacing and line breaks the printer need not reproduce.
    EXPECT_EQ(printMil(parseMil(printed, "printed.mil")), printed);

    // The square bracket after the 2 has no partner inside the tuple. It stands at column 73 of
    // the third line, and the error has to point at that character.
    const auto unbalanced = "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [2]> x) [f = tuple<int32, int32>((1, "
                            "2]))] {\n    } -> (x);\n}\n";
    EXPECT_EQ(parseError(unbalanced), "model.mil:3:73: expected ',' between the members of a value, found \"]\"");
}

TEST(MilParser, ReadsNestedBlocksOfControlFlow) {
    const auto program = parseMil(wrapped(R"(
            tensor<bool, []> p = const()[name = string("p"), val = bool(true)];
            tensor<fp32, [2]> r = cond(pred = p)[name = string("c")] {
                tensor<fp32, [2]> a = relu(x = x)[name = string("a")];
            } -> (a); {
                tensor<fp32, [2]> b = tanh(x = x)[name = string("b")];
            } -> (b);
            tensor<int32, []> n = while_loop(loop_vars = (p))[name = string("w")] (tensor<int32, []> i) {
            } -> (i);)"),
                                  "model.mil");
    const auto& ops = program.functions[0].body.operations;
    // Only the operations of the function's own body are counted: the constant, cond and
    // while_loop. Relu and tanh belong to the blocks of cond.
    ASSERT_EQ(ops.size(), 3u);
    ASSERT_EQ(ops[1].blocks.size(), 2u);
    EXPECT_EQ(ops[1].blocks[1].operations[0].kind, "tanh");
    EXPECT_EQ(ops[1].blocks[1].outputs, (std::vector<std::string>{"b"}));
    // A block can declare typed inputs in parentheses before its brace, as this one does with i.
    // Only the syntax matters here: i is an int32 while the loop variable p is a bool, and the
    // text still parses.
    ASSERT_EQ(ops[2].blocks.size(), 1u);
    EXPECT_EQ(ops[2].blocks[0].inputs[0].name, "i");
}

TEST(MilParser, FaultsNameTheirLineAndColumn) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "model.mil:1:1: expected \"program\", found the end of the text"},
        {"program(1.0) { }", "model.mil:1:1: the program has no function"},
        {"program(1.0) {\n func main<ios18>(tensor<fp33, [1]> x) { } -> (x);\n}",
         "model.mil:2:26: unknown element type \"fp33\""},
        {wrapped("            tensor<fp32, [2]> y = relu(x = x)[name = string(\"r\")]"),
         "model.mil:5:5: expected ';' after the operation relu, found \"}\""},
        {wrapped("            tensor<fp32, [2]> y = relu(x = x, 7)"),
         "model.mil:4:47: expected an argument name, found \"7\""},
        {wrapped("            tensor<fp32, [-2]> y = relu(x = x);"),
         "model.mil:4:27: expected a dimension from 0 to 2147483647, found \"-2\""},
        {wrapped("            int32 y = const()[val = int32(99999999999999999999)];"),
         "model.mil:4:43: the integer 99999999999999999999 is out of range"},
        {wrapped("            fp32 y = const()[val = fp32(0x1p+99999)];"),
         "model.mil:4:41: the number 1p+99999 does not fit a double"},
        {wrapped("            fp32 y = const()[val = fp32(1.5e)];"),
         "model.mil:4:41: a number's exponent has no digits"},
        {wrapped("            string y = const()[val = string(\"open)];"), "model.mil:4:45: a string is not closed"},
        {wrapped("            string y = const()[val = string(\"\\q\")];"),
         "model.mil:4:45: unknown escape \\q in a string"},
        {wrapped("            fp32 y = const()[val = fp32(12abc)];"), "model.mil:4:41: malformed number"},
        {wrapped("            tensor<fp32, [2]> y = relu(x = x) @;"), "model.mil:4:47: unexpected character '@'"},
        {wrapped("            tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>(BLOBFILE(path = int32(1), offset = "
                 "uint64(0)))];"),
         "model.mil:4:83: a BLOBFILE path must be a string"},
        {"program(1.0) {\n func main<ios18>(tensor<fp32, [2]> x) { } -> (x);\n} trailing",
         "model.mil:3:3: unexpected text after the program"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        // The whole message is compared, so a change of wording in the parser has to be repeated
        // in the table.
        EXPECT_EQ(parseError(each.text), each.message);
    }
}

TEST(MilParser, RefusesNestingBeyondItsLimit) {
    // Seventy opening brackets exceed the limit of 64, and just as many close them, so the depth
    // is the only thing wrong with the brackets.
    const std::string deep = "            tensor<fp32, [1]> y = const()[val = tensor<fp32, [1]>(" +
                             std::string(70, '[') + "1" + std::string(70, ']') + ")];";
    // Only part of the message is looked for, which leaves the reported position open.
    EXPECT_NE(parseError(wrapped(deep)).find("nesting is deeper than 64 levels"), std::string::npos);
}
