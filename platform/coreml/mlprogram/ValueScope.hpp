#pragma once

#include "platform/coreml/mlprogram/MilProgram.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <string>

namespace platform::coreml::mlprogram {

// The values a function defines, as the operations being loaded see them (implemented by the
// function loader). Value ids are small integers; used by one thread during a load.
class ValueScope {
public:
    virtual ~ValueScope() = default;
    // The id of the variable `name`; fails when nothing defined it before `at`.
    virtual int lookup(const std::string& name, const MilProgram::Location& at) = 0;
    // A new constant holding an inline literal.
    virtual int addLiteral(const MilProgram::Literal& literal) = 0;
    // The tensor or text of a constant value, else null.
    virtual const MilTensor* constantTensor(int id) const = 0;
    virtual const std::string* constantText(int id) const = 0;
    virtual bool isState(int id) const = 0;
    // A constant holding the float32 form of half-precision constant `id`, made once.
    // (Packed integers: their int32 form.)
    virtual int widened(int id) = 0;
    // A constant holding the dense form of compressed constant `id` (halves for fp16), made once.
    virtual int expanded(int id) = 0;
};

} // namespace platform::coreml::mlprogram
