/*
 * Changes this process's environment through the wide Win32 call, widening both strings first.
 */
#include <windows.h>

#include "platform/wide_windows.h"
#include "support/support.h"

namespace kelvarn::test {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wname = platform::widen(name);
    std::wstring wvalue = value ? platform::widen(*value) : L"";
    // A null value deletes the variable; L"" would not.
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

}  // namespace kelvarn::test
