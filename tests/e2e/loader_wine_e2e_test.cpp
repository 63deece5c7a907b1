// Where KelvarnScales.exe loads its DLLs from: a DLL put beside a downloaded
// copy must never run, since that copy runs with administrator rights when
// it installs the service. Read from the image with the cross toolchain's
// objdump, and run under wine with a planted DLL beside the program.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "e2e/fixture.h"
#include "support/support.h"
#include "support/skips.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

// The imports that aren't known DLLs: Windows would look for them beside the
// program before System32 if the program linked them the usual way.
const std::vector<std::string> notKnownDlls = {"iphlpapi.dll", "mswsock.dll", "winhttp.dll", "bcrypt.dll"};

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

TEST(windowsLoader, theDllsThatArentKnownAreLoadedOnlyWhenFirstCalled) {
    auto run = windowsCommand({});
    if (!run) KELVARN_SKIP_WITHOUT_WINE("KelvarnScales.exe not built (set KELVARN_WINDOWS_EXE)");
    process dump({KELVARN_MINGW_OBJDUMP, "-p", run->argv[1]});
    ASSERT_EQ(dump.wait(30s), 0) << dump.err();
    std::vector<std::string> imported;
    const std::regex dllName(R"(DLL Name: (\S+))");
    for (auto it = std::sregex_iterator(dump.out().begin(), dump.out().end(), dllName);
         it != std::sregex_iterator(); ++it)
        imported.push_back(lower((*it)[1]));
    EXPECT_NE(std::ranges::find(imported, "kernel32.dll"), imported.end());
    std::string image = lower(slurp(run->argv[1]));
    for (const auto& dll : notKnownDlls) {
        EXPECT_EQ(std::ranges::find(imported, dll), imported.end()) << dll << " is linked at start";
        // Named in the image still: loaded through LoadLibrary on first call.
        EXPECT_NE(image.find(dll), std::string::npos) << dll;
    }
}

// Loaded at start it would run its DllMain; a delay-loaded one is sought in
// System32 only. Wine prefers its own DLLs to one beside the program; the
// override makes it look there first, as Windows does.
class plantedDll : public windowsE2eTest {};

TEST_F(plantedDll, aDllBesideTheProgramNeverRuns) {
    fs::path folder = scratch.path() / "Downloads";
    fs::create_directories(folder);
    test::writeFile(folder / "planted.c", R"(#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD why, LPVOID reserved) {
    if (why == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        while (n > 0 && path[n - 1] != L'\\') --n;
        lstrcpyW(path + n, L"planted-dll-ran");
        HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }
    return TRUE;
}
ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                  PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
    return ERROR_NO_DATA;
}
)");
    process compile({KELVARN_MINGW_GCC, "-shared", "-o", (folder / "IPHLPAPI.dll").string(),
                     (folder / "planted.c").string()});
    ASSERT_EQ(compile.wait(60s), 0) << compile.err();
    auto run = windowsCommand({});
    fs::copy_file(run->argv[1], folder / "KelvarnScales.exe");
    envAdditions env = userEnv();
    for (auto& [name, value] : run->env) env[name] = value;
    env["WINEDLLOVERRIDES"] = "iphlpapi=n,b";
    // The network advice asks for the adapters: the delay-loaded DLL is loaded.
    process network({run->argv[0], (folder / "KelvarnScales.exe").string(), "network"}, env);
    EXPECT_EQ(network.wait(60s), 0) << network.err();
    EXPECT_NE(network.out().find("This PC "), std::string::npos) << network.out();
    EXPECT_FALSE(fs::exists(folder / "planted-dll-ran")) << "the DLL beside the program ran";
}

}  // namespace
}  // namespace kelvarn::e2e
