/*
 * Turns a constant written in a MIL program into the tensor or string the runtime computes with.
 * The literal's type and element count are checked first; after that it takes one of three ways: a
 * single string, values written inline, or data in a blob file. Blob floats at a suitable address
 * and integers of eight bits or fewer are viewed in place, while wider integers are converted to
 * int32 one by one. Faults found here are thrown as io errors that begin with the literal's place
 * in the source.
 */
#include "platform/coreml/mlprogram/MilLiteral.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <cstring>

namespace platform::coreml::mlprogram {
namespace {

using Scalar = MilProgram::Scalar;

// The unsigned little-endian number of `width` (2, 4 or 8) bytes at `offset`.
std::uint64_t unsignedAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    // Any width but 2 and 4 reads eight bytes, so a width of 1 must not come here; fromBlob
    // returns integers that narrow as packed views beforehand.
    switch (width) {
    case 2: return littleEndian::u16(bytes, offset);
    case 4: return littleEndian::u32(bytes, offset);
    default: return littleEndian::u64(bytes, offset);
    }
}

// Keeps references to the literal and the source name, so both must outlive the reader.
class LiteralReader {
public:
    LiteralReader(const MilProgram::Literal& literal, const std::string& source) : literal_(literal), source_(source) {}

    // Being [[noreturn]], it lets callers go on after a failed check without a return of their
    // own. The message reads like "source:12:8: what".
    [[noreturn]] void fail(const std::string& what) const {
        throw makeMLModelError(MLModelErrorCode::io, source_ + ":" + std::to_string(literal_.location.line) + ":" +
                                                         std::to_string(literal_.location.column) + ": " + what);
    }

    // The order of the checks matters: dims are counted only once the type is known to be a tensor
    // of known shape, and the count is held to the limit before a buffer is made or a blob opened.
    MilConstant read(BlobResolver& blobs, std::int64_t maximumElements) {
        const auto& type = literal_.type;
        if (!type.isTensor()) fail("a " + type.describe() + " literal is not a value this runtime computes with");
        if (!type.hasKnownShape()) fail("a constant must have a known shape, not " + type.describe());
        const auto count = elementCount(type.dims, maximumElements);
        if (!count) {
            fail("the constant " + type.describe() + " holds more than " + std::to_string(maximumElements) +
                 " elements");
        }
        // Strings leave before the test for computable types and fill only `text`, not `tensor`.
        if (type.element == MilElementType::string) return text();
        if (!isComputable(type.element)) fail("constants of " + std::string(name(type.element)) + " are not supported");
        MilConstant constant;
        constant.tensor = literal_.blob ? fromBlob(blobs, *count) : fromValues(*count);
        return constant;
    }

private:
    MilConstant text() const {
        // The size test stands before values[0], so an empty list is refused rather than read.
        if (!literal_.type.dims.empty() || literal_.blob || literal_.values.size() != 1 ||
            literal_.values[0].kind != Scalar::Kind::text) {
            fail("only single strings are supported as string constants");
        }
        MilConstant constant;
        constant.text = literal_.values[0].text;
        return constant;
    }

    MilTensor fromValues(std::int64_t count) const {
        const auto& type = literal_.type;
        // A single value is not spread over the tensor: four elements need four values.
        if (static_cast<std::int64_t>(literal_.values.size()) != count) {
            fail(type.describe() + " needs " + std::to_string(count) + " values, and " +
                 std::to_string(literal_.values.size()) + " are given");
        }
        MilTensor tensor(type.element, type.dims);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto& scalar = literal_.values[static_cast<std::size_t>(i)];
            if (isFloat(type.element)) {
                if (scalar.kind != Scalar::Kind::real && scalar.kind != Scalar::Kind::integer)
                    fail(type.describe() + " holds a value that is not a number");
                // Whole numbers may be written without a fraction in a float tensor, so 1 is taken
                // as 1.0.
                const double value = scalar.kind == Scalar::Kind::integer ? double(scalar.integer) : scalar.real;
                // The tensor holds float32 even for fp16, so the value is rounded to half
                // precision and widened again: 0.1 becomes 0.0999755859375, just what an fp16 can
                // hold.
                tensor.floats()[i] = type.element == MilElementType::fp16
                                         ? accelerate::halfToFloat(accelerate::doubleToHalf(value))
                                         : static_cast<float>(value);
            } else {
                tensor.ints()[i] = integerValue(scalar);
            }
        }
        return tensor;
    }

    std::int32_t integerValue(const Scalar& scalar) const {
        const auto element = literal_.type.element;
        // Bools are held as int32 1 or 0, and the kinds don't mix: a bool tensor refuses the
        // number 1, and an integer tensor refuses true.
        if (element == MilElementType::boolean) {
            if (scalar.kind != Scalar::Kind::boolean)
                fail(literal_.type.describe() + " holds a value that is not a bool");
            return scalar.boolean ? 1 : 0;
        }
        if (scalar.kind != Scalar::Kind::integer)
            fail(literal_.type.describe() + " holds a value that is not an integer");
        checkRange(scalar.integer);
        return static_cast<std::int32_t>(scalar.integer);
    }

    void checkRange(std::int64_t value) const {
        const auto element = literal_.type.element;
        // Integers are held as int32, which caps the upper bound of wider types. In a 64-bit type
        // 3000000000 is refused with "as this runtime holds it"; 200 in an int8 is refused without
        // those words, the type itself being too small.
        const auto highest = std::min<std::int64_t>(highestValue(element), INT32_MAX);
        if (value < lowestValue(element) || value > highest) {
            fail("the value " + std::to_string(value) + " does not fit " + std::string(name(element)) +
                 (highest < highestValue(element) ? " as this runtime holds it" : ""));
        }
    }

    MilTensor fromBlob(BlobResolver& blobs, std::int64_t count) const {
        const auto& type = literal_.type;
        const auto file = blobs.file(literal_.blob->path);
        const auto data = file->data(literal_.blob->offset, type.element, static_cast<std::uint64_t>(count));
        const auto alignment = type.element == MilElementType::fp16 ? 2u : 4u;
        // A view is read as an array of two- or four-byte floats, so its address must be a
        // multiple of that size; data at other addresses is copied below.
        const bool aligned = reinterpret_cast<std::uintptr_t>(data.data()) % alignment == 0;
        if ((type.element == MilElementType::fp32 || type.element == MilElementType::fp16) && aligned) {
            const auto storage =
                type.element == MilElementType::fp32 ? MilTensor::Storage::float32 : MilTensor::Storage::float16;
            // The view points into the file's data and `file` ends with this call, so the owner is
            // handed on with it.
            return MilTensor::view(type.element, type.dims, storage, data.data(), file->owner(), false);
        }
        if (type.element == MilElementType::fp32 || type.element == MilElementType::fp16) {
            const auto storage =
                type.element == MilElementType::fp32 ? MilTensor::Storage::float32 : MilTensor::Storage::float16;
            MilTensor copy(type.element, type.dims, storage);
            // memcpy must not be given a null pointer even for zero bytes, which empty data may
            // have.
            if (!data.empty()) std::memcpy(copy.bytes(), data.data(), data.size());
            return copy;
        }
        const int bits = bitWidth(type.element);
        // Every value of eight bits or fewer is in its type's range: such data stays in the file.
        if (isInteger(type.element) && bits <= 8)
            return MilTensor::view(type.element, type.dims, MilTensor::Storage::packed, data.data(), file->owner(),
                                   false);
        MilTensor tensor(type.element, type.dims);
        const std::span<std::int32_t> values(tensor.ints(), static_cast<std::size_t>(count));
        const auto width = static_cast<std::size_t>(bits / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint64_t raw = unsignedAt(littleEndian::octets(data), i * width, width);
            std::int64_t value = static_cast<std::int64_t>(raw);
            // Extends the sign of narrower types: the int16 bytes FE FF give raw 65534, whose top
            // bit is set, and 65534 - 65536 = -2. Eight-byte values already have their sign from
            // the cast, and a shift by 64 would be undefined.
            if (isSigned(type.element) && width < 8 && (raw >> (width * 8 - 1)) != 0)
                value -= std::int64_t{1} << (width * 8);
            // Must come before the cast to int32, which would silently drop the high bits.
            checkRange(value);
            values[i] = static_cast<std::int32_t>(value);
        }
        return tensor;
    }

    const MilProgram::Literal& literal_;
    const std::string& source_;
};

} // namespace

MilConstant constantFromLiteral(const MilProgram::Literal& literal, BlobResolver& blobs, std::int64_t maximumElements,
                                const std::string& source) {
    return LiteralReader(literal, source).read(blobs, maximumElements);
}

} // namespace platform::coreml::mlprogram
