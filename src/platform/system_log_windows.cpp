// The Application event log. The source is registered without a message
// file, so the Event Viewer shows the text under a note that the event's
// description can't be found; the text itself is all there.
#include "platform/system_log.h"

#include <windows.h>

#include <string>

#include "base/product.h"
#include "base/text.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

namespace {

std::wstring sourceKey() {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(serviceName);
}

}  // namespace

void tellSystemLog(std::string_view message, systemLogLevel level) {
    HANDLE source = RegisterEventSourceW(nullptr, widen(serviceName).c_str());
    if (!source) return;
    std::wstring text = widen(printable(message));
    const wchar_t* strings[] = {text.c_str()};
    WORD type = level == systemLogLevel::error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
    ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// The source's key under the Application log, with the types it writes.
result<> registerSystemLogSource() {
    HKEY key = nullptr;
    LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey().c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
    if (made != ERROR_SUCCESS)
        return fail(std::move(error(systemMessage(DWORD(made))).withCode(int(made))));
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    LSTATUS set = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return fail(std::move(error(systemMessage(DWORD(set))).withCode(int(set))));
    return {};
}

void removeSystemLogSource() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey().c_str()); }

}  // namespace kelvarn::platform
