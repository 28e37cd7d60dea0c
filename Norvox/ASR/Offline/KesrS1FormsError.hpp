#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// The errors of the option classifier; what() is each case's description. Equal when the
// case and the payload are equal. An immutable value.
class KesrS1FormsError : public platform::LocalizedError {
public:
    enum class Case { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    static KesrS1FormsError invalidOptionCount(int count);
    static KesrS1FormsError emptyOption(int index);
    static KesrS1FormsError invalidModel(const std::string& text);
    static KesrS1FormsError invalidOutput(const std::string& text);
    static KesrS1FormsError emptyContext();

    Case errorCase() const { return case_; }
    int number() const { return number_; }            // the count or the index
    const std::string& text() const { return text_; } // of invalidModel and invalidOutput

    friend bool operator==(const KesrS1FormsError& a, const KesrS1FormsError& b) {
        return a.case_ == b.case_ && a.number_ == b.number_ && a.text_ == b.text_;
    }

private:
    KesrS1FormsError(Case errorCase, const std::string& description, int number, std::string text);

    Case case_;
    int number_;
    std::string text_;
};

} // namespace norvox
