// The service control manager twin, read back through the manager's own
// queries: the registration as created, the failure actions, the states, and
// the program copy beside a running program.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/wide_windows.h"
#include "service/control.h"
#include "service/manager.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using service::serviceManager;

// A query of the manager into a buffer of the size it asks for.
template <class Query>
std::vector<BYTE> queried(Query query) {
    // Asks twice: the first call passes no buffer and only leaves the wanted size in needed, the
    // second fills a buffer of that size. An empty result means the second call failed. Callers
    // then read GetLastError for the reason, so no other system call belongs between the query and
    // that check.
    DWORD needed = 0;
    query(nullptr, 0, &needed);
    // At least one byte, so data() is a real pointer even when the first call reported no size.
    std::vector<BYTE> buffer(needed ? needed : 1);
    if (!query(buffer.data(), needed, &needed)) return {};
    return buffer;
}

// Each test drives the service through manager_ and checks it through scm_, a separate connection
// opened straight from the Windows API, so the code under test doesn't vouch for itself. Opening
// it with full access takes administrator rights.
class serviceControlManager : public testing::Test {
protected:
    void SetUp() override {
        auto connected = serviceManager::connect();
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks both members before using them.
        ASSERT_TRUE(connected) << connected.error().message();
        manager_.emplace(std::move(*connected));
        removeLeftover();
        scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    }
    void TearDown() override {
        // Also cleans up after a test that an assertion ended before its own remove.
        if (manager_) removeLeftover();
        if (scm_) CloseServiceHandle(scm_);
    }
    // A registration an earlier run left would start with every wine boot.
    void removeLeftover() {
        // The order matters: a deleted service stays registered while it runs or while a handle to
        // it is open, so it is stopped first and the manager's handle is closed last.
        if (manager_->open()) {
            manager_->stopAndWait();
            (void)manager_->remove();
            manager_->closeService();
        }
    }
    // Closed at the end of the scope: a service marked for deletion stays
    // until its last handle is closed.
    struct queryHandle {
        SC_HANDLE h;
        ~queryHandle() {
            // The null check lets a test close the handle early by swapping null in, without a
            // second close at the end of the scope.
            if (h) CloseServiceHandle(h);
        }
    };
    queryHandle openForQuery() {
        // The braces build the result directly in the caller's variable. A copied queryHandle
        // would close the same handle twice, so don't pass one by value from a variable.
        return {OpenServiceW(scm_, L"KelvarnScales", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)};
    }
    // The registration as the manager keeps it; empty when it can't be read.
    static std::vector<BYTE> configOf(SC_HANDLE service) {
        return queried([&](BYTE* b, DWORD n, DWORD* need) {
            return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
        });
    }

    // Empty until connect succeeds. removeLeftover dereferences it unchecked, so it may be called
    // only once this is set.
    std::optional<serviceManager> manager_;
    SC_HANDLE scm_ = nullptr;
};

TEST_F(serviceControlManager, registersTheServiceAsItRunsOnEveryPc) {
    const std::string program = R"(C:\Program Files\Kelvarn Scales\KelvarnScales.exe)";
    auto created = manager_->create(program);
    ASSERT_TRUE(created) << created.error().message() << " " << created.error().code();
    manager_->setFailureActions();
    auto query = openForQuery();
    SC_HANDLE service = query.h;
    ASSERT_NE(service, nullptr);
    // The strings that c points to lie inside this buffer, so it has to live as long as c is read.
    auto config = configOf(service);
    ASSERT_FALSE(config.empty());
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
    EXPECT_EQ(c->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(c->dwErrorControl, DWORD(SERVICE_ERROR_IGNORE));
    // The path contains spaces, so it has to be quoted: without quotes Windows would first try
    // C:\Program.exe. The argument stays outside the quotes.
    EXPECT_EQ(narrow(c->lpBinaryPathName), "\"" + program + "\" service");
    EXPECT_EQ(narrow(c->lpDisplayName), "Kelvarn Scales");
    EXPECT_EQ(narrow(c->lpServiceStartName), "LocalSystem");
    // The manager may report "none" as a null pointer or as an empty string; both pass.
    EXPECT_TRUE(!c->lpDependencies || !*c->lpDependencies);
    EXPECT_TRUE(!c->lpLoadOrderGroup || !*c->lpLoadOrderGroup);

    auto delayed = queried([&](BYTE* b, DWORD n, DWORD* need) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, b, n, need);
    });
    // Wine keeps no delayed start: only a real PC shows it.
    if (!delayed.empty() || GetLastError() != ERROR_INVALID_LEVEL) {
        // Only ERROR_INVALID_LEVEL excuses a missing answer. An empty result with another error
        // enters the block and fails here.
        ASSERT_FALSE(delayed.empty());
        EXPECT_TRUE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart);
    }

    auto about = queried([&](BYTE* b, DWORD n, DWORD* need) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, b, n, need);
    });
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(about.data())->lpDescription),
              "Reads the yard's weighbridges and scales over the network and sends the weights to "
              "Kelvarn.");

    auto failure = queried([&](BYTE* b, DWORD n, DWORD* need) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, b, n, need);
    });
    // Wine keeps no failure actions either.
    if (!failure.empty() || GetLastError() != ERROR_INVALID_LEVEL) {
        ASSERT_FALSE(failure.empty());
        auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
        // In seconds: 24 * 60 * 60 = 86400, so a day without a failure sets the failure count back
        // to zero.
        EXPECT_EQ(f->dwResetPeriod, 86400u);
        EXPECT_TRUE(!f->lpRebootMsg || !*f->lpRebootMsg);
        EXPECT_TRUE(!f->lpCommand || !*f->lpCommand);
        // Fatal, because the loop below reads three entries of lpsaActions.
        ASSERT_EQ(f->cActions, 3u);
        // Milliseconds before the first, second and third restart: 5, 10 and 30 seconds. Further
        // failures repeat the last action.
        const DWORD delays[3] = {5000, 10000, 30000};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
            EXPECT_EQ(f->lpsaActions[i].Delay, delays[i]) << i;
        }
    }

    // Created but not started, so the manager object and the free function must both say stopped.
    // A failed query turns into "?" and fails the comparison.
    EXPECT_EQ(manager_->state().value_or("?"), "stopped");
    EXPECT_EQ(serviceState().value_or("?"), "stopped");
    ASSERT_TRUE(manager_->remove());
    manager_->closeService();
    // Two handles to the service are open here, the manager's and the query's. Both must be closed
    // before the deletion takes effect and the state can read as not installed.
    CloseServiceHandle(std::exchange(query.h, nullptr));
    EXPECT_EQ(serviceState().value_or("?"), "not installed");
}

TEST_F(serviceControlManager, aPathWithoutSpacesIsNotQuoted) {
    ASSERT_TRUE(manager_->create(R"(C:\Kelvarn\KelvarnScales.exe)"));
    auto query = openForQuery();
    ASSERT_NE(query.h, nullptr);
    auto config = configOf(query.h);
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(narrow(reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->lpBinaryPathName),
              R"(C:\Kelvarn\KelvarnScales.exe service)");
}

// Without the service, restarting is the system's own error for it, and
// the removal carries on with the rest.
TEST_F(serviceControlManager, withoutTheServiceRestartFailsAndRemovalCarriesOn) {
    // Relies on SetUp having removed any registration, so the service is known to be absent.
    auto restarted = restartService();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().code(), int(ERROR_SERVICE_DOES_NOT_EXIST));
    test::tempFolder data;
    // Both variables point into the temporary folder, so the removal works there and not on the
    // machine's real folders. data is declared first and so outlives the two overrides.
    test::scopedEnv programData("ProgramData", data.str());
    test::scopedEnv programFiles("ProgramFiles", data.str());
    fs::create_directories(data.path() / "Kelvarn Scales");
    test::writeFile(data.path() / "Kelvarn Scales" / "agent.json", "{}");
    EXPECT_TRUE(uninstallService());
    EXPECT_FALSE(fs::exists(data.path() / "Kelvarn Scales" / "agent.json"));
}

TEST(serviceStart, onlyARunningServiceCountsAsAlreadyRunning) {
    EXPECT_TRUE(serviceManager::alreadyRunning(error("x").withCode(ERROR_SERVICE_ALREADY_RUNNING)));
    // The error code decides, not the wording: this message says "already running" but carries no
    // such code.
    EXPECT_FALSE(serviceManager::alreadyRunning(error("the service is already running, they say")));
}

class programCopy : public testing::Test {
protected:
    std::string at(const char* name) const { return (folder_.path() / name).string(); }
    test::tempFolder folder_;
};

TEST_F(programCopy, replacesTheOldProgram) {
    test::writeFile(at("new.exe"), "the new program");
    test::writeFile(at("KelvarnScales.exe"), "the old program");
    ASSERT_TRUE(copyFile(at("new.exe"), at("KelvarnScales.exe")));
    EXPECT_EQ(test::readFile(at("KelvarnScales.exe")), "the new program");
    // The copy is first written beside the target under this name, and a successful replacement
    // leaves nothing of it.
    EXPECT_FALSE(fs::exists(at("KelvarnScales.exe.new")));
}

// A service still running its program holds the file without letting it be
// deleted: the copy fails, the old program stays whole, and no copy is left
// beside it to keep the install folder from going.
TEST_F(programCopy, aProgramInUseStaysWhole) {
    test::writeFile(at("new.exe"), "the new program");
    test::writeFile(at("KelvarnScales.exe"), "the old program");
    HANDLE running = CreateFileW(platform::widen(at("KelvarnScales.exe")).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    auto outcome = copyFile(at("new.exe"), at("KelvarnScales.exe"));
    CloseHandle(running);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(test::readFile(at("KelvarnScales.exe")), "the old program");
    EXPECT_FALSE(fs::exists(at("KelvarnScales.exe.new")));
}

TEST_F(programCopy, theSameFileIsKnownWhateverTheLetterCase) {
    test::writeFile(at("KelvarnScales.exe"), "program");
    std::string upper = at("KelvarnScales.exe");
    // The cast matters: toupper is undefined for a negative char. The folders in the path change
    // case too, not just the file name.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(service::sameFile(at("KelvarnScales.exe"), upper));
    // Same contents on purpose, so comparing contents would wrongly call the two files the same.
    test::writeFile(at("other.exe"), "program");
    EXPECT_FALSE(service::sameFile(at("KelvarnScales.exe"), at("other.exe")));
    EXPECT_FALSE(service::sameFile(at("KelvarnScales.exe"), at("missing.exe")));
}

}  // namespace
}  // namespace kelvarn
