#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace morl::testing {

// A test name for a case that has no name of its own: its index, then the letters and digits
// of text that shows what it tests, so that ctest and a failure say which case it was.
inline std::string indexedName(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + "_";
    for (char c : text) {
        if (name.size() >= 40)
            break;
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (name.back() != '_')
            name += '_';
    }
    return name;
}

// Names a parameterised case after its own name field.
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

} // namespace morl::testing
