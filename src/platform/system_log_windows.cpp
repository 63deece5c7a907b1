// The Application event log. The source isn't registered with a message
// file, so the Event Viewer shows the text under a note that the event's
// description can't be found; the text itself is all there.
#include "platform/system_log.h"

#include <windows.h>

#include <string>

#include "base/product.h"
#include "base/text.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

void tellSystemLog(std::string_view message) {
    HANDLE source = RegisterEventSourceW(nullptr, widen(serviceName).c_str());
    if (!source) return;
    std::wstring text = widen(printable(message));
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace kelvarn::platform
