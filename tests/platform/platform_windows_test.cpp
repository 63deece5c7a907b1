#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {
namespace {

TEST(QuoteArgument, KeepsEveryArgumentWholeForTheStartedProgram) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"pair", L"pair"},
        {L"", L"\"\""},
        {L"C:\\Users\\me\\my scale.kvscale", L"\"C:\\Users\\me\\my scale.kvscale\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        {L"tab\there", L"\"tab\there\""},
        {L"C:\\plain\\path", L"C:\\plain\\path"},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteArgument(arg), quoted);
}

TEST(IsAdmin, AnswersWithoutFailing) {
    // Wine runs programs with the Administrators group in force.
    EXPECT_TRUE(isAdmin());
}

TEST(ExecutablePath, NamesTheRunningProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("unit_tests.exe")) << *path;
}

}  // namespace
}  // namespace kelvarn::platform
