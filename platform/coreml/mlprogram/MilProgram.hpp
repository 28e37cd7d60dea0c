#pragma once

#include "platform/coreml/mlprogram/MilType.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::coreml::mlprogram {

// A MIL program as its text ("model.mil") writes it, before any name is resolved: the program
// version and attributes, and functions made of typed parameters, operations and a return list.
// Made by parseMil (MilParser.hpp); a plain value, safe to share once built.
struct MilProgram {
    // Where something starts in the text, counted from 1.
    struct Location {
        int line = 0;
        int column = 0;
    };

    // One number, flag or text of a literal, as written.
    struct Scalar {
        enum class Kind : std::uint8_t { integer, real, boolean, text };
        Kind kind = Kind::integer;
        std::int64_t integer = 0;
        double real = 0;
        bool boolean = false;
        std::string text;
    };

    // A constant in the text: `fp32(0x1p+0)`, `tensor<int32, [2]>([1, 2])`,
    // `tensor<fp16, [64, 32]>(BLOBFILE(path = string("..."), offset = uint64(64)))`,
    // `dict<string, string>({{"k", "v"}})`, and typed tuples and lists, as function attributes
    // hold them: `tuple<string, list<int32, ?>>(("k", [1, 2]))`.
    struct Literal {
        // A tuple's or list's value as written: a scalar, or a group of members opened by
        // '(', '[' or '{'. Kept to be printed again; nothing computes with it.
        struct Structured {
            char open = 0; // 0 for a scalar
            Scalar scalar;
            std::vector<Structured> members;
        };
        struct Blob {
            std::string path;
            std::uint64_t offset = 0; // of the blob's record in the weight file
        };
        MilType type;
        std::vector<Scalar> values; // flat, row-major
        std::optional<Blob> blob;
        std::vector<std::pair<Scalar, Scalar>> entries; // dictionaries
        std::optional<Structured> structured;           // tuples and lists
        Location location;
    };

    // An argument or attribute value: a variable name, a literal, or a tuple of values.
    struct Value {
        enum class Kind : std::uint8_t { reference, literal, tuple };
        Kind kind = Kind::reference;
        std::string name; // reference
        std::optional<Literal> literal;
        std::vector<Value> members; // tuple
        Location location;
    };

    struct Argument {
        std::string name;
        Value value;
    };

    struct Variable {
        MilType type;
        std::string name;
        Location location;
    };

    struct Block;

    // One statement: `outputs = kind(arguments)[attributes]`, with the nested blocks of
    // control-flow operations.
    struct Operation {
        std::vector<Variable> outputs;
        std::string kind;
        std::vector<Argument> arguments;
        std::vector<Argument> attributes;
        std::vector<Block> blocks;
        Location location;

        const Argument* argument(const std::string& name) const;
        const Argument* attribute(const std::string& name) const;
        // The text of the "name" attribute, or empty.
        std::string operationName() const;
    };

    struct Block {
        std::vector<Variable> inputs;
        std::vector<Operation> operations;
        std::vector<std::string> outputs;
        Location location;
    };

    struct Function {
        std::string name;
        std::string opset; // "ios18"
        std::vector<Variable> parameters;
        std::vector<Argument> attributes;
        Block body;
        Location location;
    };

    std::string version; // the number of `program(...)`, as written
    std::vector<Argument> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

} // namespace platform::coreml::mlprogram
