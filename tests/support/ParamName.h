#pragma once
// A name generator for parameterised suites: the parameter as it prints (give its type a
// PrintTo), reduced to letters, digits and '_', then its index. Names stay the same from one
// build to the next and stay short, unlike gtest's default of raw parameter bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

struct ParamName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& info) const
    {
        const std::string printed = testing::PrintToString(info.param);
        std::string name;
        for (char c : printed) {
            if (std::isalnum(static_cast<unsigned char>(c)))
                name.push_back(c);
            else if (!name.empty() && name.back() != '_')
                name.push_back('_');
            if (name.size() >= 48)
                break;
        }
        while (!name.empty() && name.back() == '_')
            name.pop_back();
        return (name.empty() ? std::string("case") : name) + "_" + std::to_string(info.index);
    }
};

} // namespace testsupport
