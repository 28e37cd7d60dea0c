/*
 * Defines one exception type for the failures of audio conversion, told apart by a case value.
 * Instances come from the static factories, since the constructor is private; a catcher reads
 * errorCase() first and then the extra data that belongs to that case.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <exception>

namespace norvox {

// Why an AudioConverter operation failed; what() is the fixed description of each case.
class AudioConverterError : public platform::LocalizedError {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat
    };

    // `underlying` may be empty ("Unknown error").
    static AudioConverterError conversionFailed(std::exception_ptr underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter() { return {Case::failedToCreateConverter}; }
    static AudioConverterError failedToCreateBuffer() { return {Case::failedToCreateBuffer}; }
    static AudioConverterError sampleBufferFormatMissing() { return {Case::sampleBufferFormatMissing}; }
    static AudioConverterError failedToCreateSourceFormat() { return {Case::failedToCreateSourceFormat}; }

    Case errorCase() const { return case_; }
    // Set only through conversionFailed and possibly empty even then, so check it before
    // rethrowing.
    const std::exception_ptr& underlying() const { return underlying_; }
    // The status given to sampleBufferCopyFailed; 0 for the other cases, where it has no meaning.
    std::int32_t status() const { return status_; }

private:
    // Not explicit, so that the factories can return a braced list; the defaults serve the cases
    // without extra data.
    AudioConverterError(Case errorCase, std::exception_ptr underlying = nullptr, std::int32_t status = 0);

    Case case_;
    std::exception_ptr underlying_;
    std::int32_t status_;
};

} // namespace norvox
