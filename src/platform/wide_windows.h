// UTF-8 and UTF-16 conversions for the Win32 twins (the rest of the program
// holds text as UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace kelvarn::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for a Win32 or Winsock error code (or, given a
// module, that module's message), lower-cased first letter and without the
// final full stop or line break; "system error N" when there is none.
std::string systemMessage(unsigned long code, void* module = nullptr);
// One argument quoted by the Windows command-line rules, so that spaces,
// tabs and double quotes reach the started program unchanged.
std::wstring quoteArgument(std::wstring_view arg);

}  // namespace kelvarn::platform
