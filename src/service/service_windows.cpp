// The service through the service control manager, and the service
// dispatcher that hands the process to the host.
#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/wide_windows.h"
#include "service/dispatcher.h"
#include "service/manager.h"

namespace kelvarn::service {

using platform::narrow;
using platform::systemMessage;
using platform::widen;

// Registers, starts, stops and removes one Windows service through the service control manager,
// copies its program file, and inside the service process carries control requests to the host. A
// serviceManager holds the manager's handle from connect() and a service handle filled by open()
// or create(), one of which must succeed before a call that acts on the service. In the service
// process runDispatcher() blocks while the system runs serviceMain() on a thread of its own. That
// calls the host with two callbacks: nextRequest() takes what onControl() queued, and
// reportStatus() tells the manager the state, both through the global channel.
const char* const managerName = "Windows services";

namespace {

// One name for registering, opening and handling, so they can't drift apart. runDispatcher() also
// passes its buffer to the system, so it has to live as long as the process.
const std::wstring wideName = widen(serviceName);
constexpr const wchar_t* description =
    L"Reads the yard's weighbridges and scales over the network and sends the weights to Kelvarn.";

// Keeps the number beside the text, because alreadyRunning() decides by the number.
error systemError(DWORD code) { return std::move(error(systemMessage(code)).withCode(int(code))); }

error fileError(const char* doing, const std::string& path, DWORD code) {
    return std::move(error(std::string(doing) + " " + path + ": " + systemMessage(code)).withCode(int(code)));
}

// Closes the file on every way out of a function. CreateFileW fails with INVALID_HANDLE_VALUE and
// not null, so that is the empty value. A copy would close the same handle twice: build it in
// place and leave it there.
struct fileHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~fileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

struct processHandle {
    HANDLE h = nullptr;
    ~processHandle() {
        if (h) CloseHandle(h);
    }
};

// The service's process, to wait for its end; none when it isn't running.
HANDLE serviceProcess(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) ||
        status.dwProcessId == 0)
        return nullptr;
    return OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
}

DWORD millisecondsUntil(steadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    return left.count() > 0 ? DWORD(left.count()) : 0;
}

}  // namespace

struct serviceManager::handles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD serviceAccess = SERVICE_ALL_ACCESS;
    ~handles() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};

serviceManager::serviceManager(std::unique_ptr<handles> h) : h_(std::move(h)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete handles type to
// destroy it. A moved-from manager has no handles at all and may only be destroyed or assigned to.
serviceManager::~serviceManager() = default;
serviceManager::serviceManager(serviceManager&&) noexcept = default;
serviceManager& serviceManager::operator=(serviceManager&&) noexcept = default;

result<serviceManager> serviceManager::connect() {
    auto h = std::make_unique<handles>();
    // Null names mean this computer and its active database. Full access is asked for at once, so
    // a caller without administrator rights fails here and not halfway through an install.
    h->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h->manager) return fail(systemError(GetLastError()));
    return serviceManager(std::move(h));
}

result<serviceManager> serviceManager::connectToRead() {
    auto h = std::make_unique<handles>();
    h->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!h->manager) return fail(systemError(GetLastError()));
    h->serviceAccess = SERVICE_QUERY_STATUS;
    return serviceManager(std::move(h));
}

result<> serviceManager::open() {
    closeService();
    h_->service = OpenServiceW(h_->manager, wideName.c_str(), h_->serviceAccess);
    if (!h_->service) return fail(systemError(GetLastError()));
    return {};
}

void serviceManager::closeService() {
    if (h_->service) CloseServiceHandle(h_->service);
    h_->service = nullptr;
}

// The command line is quoted, and a Windows path can't hold a quote: every
// install folder can be registered; the service's settings are the system's.
result<> serviceManager::checkRegistration(const std::string&) { return {}; }

result<> serviceManager::create(const std::string& program) {
    closeService();
    // A path with spaces has to be quoted, or the system may split it: C:\Program Files\x.exe
    // could be tried as C:\Program. The word after it is the argument the program is started with.
    std::wstring line = platform::quoteArgument(widen(program)) + L" service";
    std::wstring display = widen(displayName);
    // Local System: no account and no password.
    h_->service = CreateServiceW(h_->manager, wideName.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                 line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h_->service) return fail(systemError(GetLastError()));
    SERVICE_DESCRIPTIONW about{const_cast<wchar_t*>(description)};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    bool whole = ChangeServiceConfig2W(h_->service, SERVICE_CONFIG_DESCRIPTION, &about);
    // Taken right after the failing call, since the clean-up below can overwrite the last error.
    DWORD code = whole ? ERROR_SUCCESS : GetLastError();
    // A system without delayed starts (wine) starts it with the others.
    if (whole && !ChangeServiceConfig2W(h_->service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
        code = GetLastError();
        // This code means the system doesn't know the setting, and the registration still counts.
        // Another code undoes it.
        whole = code == ERROR_INVALID_LEVEL;
    }
    if (!whole) {
        // Half a registration is none.
        DeleteService(h_->service);
        // A deleted service is only marked, and goes once the last handle to it is closed, so this
        // one can't wait for the destructor.
        closeService();
        return fail(systemError(code));
    }
    return {};
}

// Waits 5 s before the first restart, 10 s before the second and 30 s before the third; the
// manager repeats the last action for later failures. The result is dropped, so a caller isn't
// told if the setting was refused.
void serviceManager::setFailureActions() {
    SC_ACTION restarts[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000},
                             {SC_ACTION_RESTART, 30000}};
    // The count of failures starts again after a day; no reboot message, no command.
    SERVICE_FAILURE_ACTIONSW actions{86400, nullptr, nullptr, 3, restarts};
    ChangeServiceConfig2W(h_->service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
}

void serviceManager::stopAndWait(std::chrono::milliseconds bound) {
    auto deadline = deadlineAfter(bound);
    // Taken before the stop: a stopped service names no process any more.
    processHandle running{serviceProcess(h_->service)};
    SERVICE_STATUS status{};
    if (!ControlService(h_->service, SERVICE_CONTROL_STOP, &status)) {
        // A service already on its way down is still waited for.
        if (!QueryServiceStatus(h_->service, &status) || status.dwCurrentState != SERVICE_STOP_PENDING)
            return;
    }
    while (status.dwCurrentState != SERVICE_STOPPED && steadyClock::now() < deadline) {
        Sleep(300);
        if (!QueryServiceStatus(h_->service, &status)) return;
    }
    // Windows refuses to replace a program whose process hasn't ended.
    if (running.h) WaitForSingleObject(running.h, millisecondsUntil(deadline));
}

// Success means the system took the start, not that the service has reported running.
result<> serviceManager::start() {
    if (!StartServiceW(h_->service, 0, nullptr)) return fail(systemError(GetLastError()));
    return {};
}

// Told by its code: the system's message is in the PC's language.
bool serviceManager::alreadyRunning(const error& startFailure) {
    return startFailure.code() == ERROR_SERVICE_ALREADY_RUNNING;
}

// The service disappears only when it has stopped and every handle to it is closed, this object's
// included.
result<> serviceManager::remove() {
    if (!DeleteService(h_->service)) return fail(systemError(GetLastError()));
    return {};
}

result<std::string> serviceManager::state() {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h_->service, &status)) return fail(systemError(GetLastError()));
    switch (status.dwCurrentState) {
    case SERVICE_STOPPED: return std::string("stopped");
    case SERVICE_START_PENDING: return std::string("starting");
    case SERVICE_STOP_PENDING: return std::string("stopping");
    case SERVICE_RUNNING: return std::string("running");
    // The pause states land here; reportStatus() never offers to accept a pause.
    default: return std::string("unknown");
    }
}

// Empties an existing target and writes over it. After a failure midway the target stays behind
// incomplete. When both paths name one file, the second open is refused, because the first doesn't
// share writing, and the source keeps its content.
result<> writeProgramCopy(const std::string& source, const std::string& path) {
    // The running service's own program may be the source: it shares reading.
    fileHandle from{CreateFileW(widen(source).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (from.h == INVALID_HANDLE_VALUE) return fail(fileError("can't read", source, GetLastError()));
    // Its rights are those the install folder passes on.
    fileHandle to{CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (to.h == INVALID_HANDLE_VALUE) return fail(fileError("can't write", path, GetLastError()));
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(from.h, buffer.data(), DWORD(buffer.size()), &n, nullptr))
            return fail(fileError("can't read", source, GetLastError()));
        // A successful read of no bytes is the end of the file.
        if (n == 0) break;
        DWORD written = 0;
        if (!WriteFile(to.h, buffer.data(), n, &written, nullptr) || written != n)
            return fail(fileError("can't write", path, GetLastError()));
    }
    if (!FlushFileBuffers(to.h)) return fail(fileError("can't write", path, GetLastError()));
    return {};
}

namespace {

// The volume and the file's number: the same for every spelling of its path
// (letter case, short names, links).
bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    // Access 0 asks for attributes only, so it works on a file others hold without sharing. Backup
    // semantics lets it open folders too.
    fileHandle file{CreateFileW(widen(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    return file.h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file.h, &info);
}

}  // namespace

// False also when either path can't be opened, such as a target not yet made, so false doesn't
// prove two files.
bool sameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return fileIdentity(a, ia) && fileIdentity(b, ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

result<> makeInstallFolder(const std::string& path) {
    // Administrators' own from the moment it exists, readable by Users.
    if (!platform::makeDirs(path)) return fail(fileError("can't make", path, GetLastError()));
    // The service runs what is in it as Local System: nobody else may put it there.
    return platform::guardFolder(path, platform::folderUse::program);
}

// ---- the dispatcher ----

namespace {

// The one service of this process: requests from the handler to the host.
struct hostChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<controlRequest> requests;
    SERVICE_STATUS_HANDLE status = nullptr;
    const hostExecute* execute = nullptr;
    DWORD stopCheckpoint = 0;
};

hostChannel channel;

// While the host waits for the agent to stop it tells the manager again
// every second: the checkpoint moves each time, and the hint says how long
// the manager may wait for the next one before it counts the service hung.
constexpr DWORD stopWaitHintMs = 3000;

void setStatus(DWORD state, DWORD accepted, DWORD checkpoint = 0, DWORD waitHint = 0) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, checkpoint, waitHint};
    SetServiceStatus(channel.status, &status);
}

void reportStatus(hostStatus s) {
    switch (s) {
    case hostStatus::startPending: setStatus(SERVICE_START_PENDING, 0); break;
    case hostStatus::running:
        setStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        break;
    case hostStatus::stopPending:
        setStatus(SERVICE_STOP_PENDING, 0, ++channel.stopCheckpoint, stopWaitHintMs);
        break;
    }
}

std::optional<controlRequest> nextRequest() {
    std::unique_lock lock(channel.mu);
    // The condition is tested before sleeping, so a request queued earlier isn't missed, and a
    // wake-up without one goes back to sleep.
    channel.cv.wait(lock, [] { return !channel.requests.empty(); });
    controlRequest request = channel.requests.front();
    channel.requests.pop_front();
    return request;
}

// Called on the dispatcher's thread: queues the request for the host, in
// arrival order, and returns at once.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    controlRequest request;
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE: request = controlRequest::interrogate; break;
    case SERVICE_CONTROL_STOP: request = controlRequest::stop; break;
    case SERVICE_CONTROL_SHUTDOWN: request = controlRequest::shutdown; break;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
    {
        std::lock_guard lock(channel.mu);
        channel.requests.push_back(request);
    }
    channel.cv.notify_one();
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    // The start arguments change nothing.
    channel.status = RegisterServiceCtrlHandlerExW(wideName.c_str(), onControl, nullptr);
    // Without this handle no state can be reported, so the host isn't run.
    if (!channel.status) return;
    (*channel.execute)(nextRequest, reportStatus);
    // Comes after the host has returned, as the process may end once this is reported. A process
    // that ends without it counts as failed, which sets off the restarts.
    setStatus(SERVICE_STOPPED, 0);
}

}  // namespace

// Walks one snapshot twice, because a parent can be listed before its child: first for the
// parent's id, then for its name. If this process isn't found, the id stays 0 and the second walk
// doesn't run.
bool startedByServiceManager() {
    DWORD parent = 0, self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    bool fromServices = false;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == parent)
            fromServices = lowerAscii(narrow(entry.szExeFile)) == "services.exe";
    CloseHandle(snapshot);
    return fromServices;
}

result<> runDispatcher(const hostExecute& execute) {
    // Borrowed, not copied: the caller's function has to outlive the dispatcher.
    channel.execute = &execute;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(wideName.c_str()), serviceMain},
                                    {nullptr, nullptr}};
    // Returns once the service has stopped, or fails at once in a process the service manager
    // didn't start.
    if (!StartServiceCtrlDispatcherW(table)) return fail(systemError(GetLastError()));
    return {};
}

}  // namespace kelvarn::service
