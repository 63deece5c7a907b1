// KelvarnScales.exe as it ships, read with the cross toolchain's objdump and
// windres: its manifest and version information, the DLLs it needs, its
// stack reserve and its stripped symbols. Skipped unless KELVARN_WINDOWS_EXE
// names the built program.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <set>

#include "base/product.h"
#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

class windowsImageTest : public testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv("KELVARN_WINDOWS_EXE");
        std::error_code ec;
        if (!exe || !*exe || !std::filesystem::is_regular_file(exe, ec))
            KELVARN_SKIP_WITHOUT_WINE("KelvarnScales.exe not built (set KELVARN_WINDOWS_EXE)");
        exe_ = exe;
    }

    // A tool's standard output; the test fails when the tool does.
    std::string run(std::vector<std::string> argv) {
        process tool(std::move(argv));
        EXPECT_EQ(tool.wait(30s), 0) << tool.err();
        return tool.out();
    }
    std::string headers() { return run({KELVARN_MINGW_OBJDUMP, "-p", exe_}); }
    // The resources decompiled to a resource script.
    std::string resources() {
        return run({KELVARN_MINGW_WINDRES, "-J", "coff", "-i", exe_, "-O", "rc"});
    }

    std::string exe_;
};

TEST_F(windowsImageTest, resourcesHoldTheManifestAndTheVersionInformation) {
    // The resource directory's types: 16 (version) and 24 (manifest).
    const std::string dump = headers();
    for (const char* type : {"0x000010", "0x000018"})
        EXPECT_TRUE(std::regex_search(
            dump, std::regex(std::string(R"(\n[0-9a-f]+   Entry: ID: )") + type + ",")))
            << "no resource of type " << type;

    // windres writes a quote inside a text as two.
    const std::string rc = std::regex_replace(resources(), std::regex("\"\""), "\"");
    // The manifest has id 1: the one Windows reads when it starts a program.
    EXPECT_TRUE(std::regex_search(rc, std::regex(R"(\n1 24\b)"))) << rc;
    for (const char* wanted :
         {R"(<requestedExecutionLevel level="asInvoker")",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
          R"(">true</longPathAware>)"})
        EXPECT_NE(rc.find(wanted), std::string::npos) << wanted << " missing from\n" << rc;
    // The process keeps the system's code page.
    EXPECT_EQ(rc.find("activeCodePage"), std::string::npos) << rc;

    const std::string version(productVersion);
    const std::string numbers = std::regex_replace(version, std::regex(R"(\.)"), R"(,\s*)");
    for (const char* field : {"FILEVERSION", "PRODUCTVERSION"})
        EXPECT_TRUE(
            std::regex_search(rc, std::regex(std::string(field) + " " + numbers + R"(,\s*0\n)")))
            << field << " is not " << version << " in\n" << rc;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"ProductName", "Kelvarn Scales"},
             {"FileDescription", "Kelvarn Scales weighbridge agent"},
             {"OriginalFilename", "KelvarnScales.exe"},
             {"FileVersion", version},
             {"ProductVersion", version}})
        EXPECT_NE(rc.find("VALUE \"" + name + "\", \"" + value + "\"\n"), std::string::npos)
            << name << " " << value << " missing from\n" << rc;
}

TEST_F(windowsImageTest, importsWindowsSystemDllsOnly) {
    // The C++ runtime and winpthreads are linked in: a copied .exe runs alone.
    const std::set<std::string> system = {
        "kernel32.dll", "user32.dll",   "advapi32.dll", "shell32.dll",  "ole32.dll",
        "ws2_32.dll",   "mswsock.dll",  "winhttp.dll",  "iphlpapi.dll", "bcrypt.dll",
        "crypt32.dll",  "secur32.dll",  "msvcrt.dll",   "ntdll.dll",    "userenv.dll",
        "setupapi.dll", "shlwapi.dll",  "ucrtbase.dll", "rpcrt4.dll",   "version.dll"};
    const std::string dump = headers();
    const std::regex dllName(R"(DLL Name: (\S+))");
    std::vector<std::string> dlls;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), dllName);
         it != std::sregex_iterator(); ++it)
        dlls.push_back(lower((*it)[1]));
    EXPECT_NE(std::ranges::find(dlls, "kernel32.dll"), dlls.end());
    for (const std::string& dll : dlls)
        EXPECT_TRUE(system.contains(dll) || dll.starts_with("api-ms-win-"))
            << dll << " is not a Windows system DLL";
}

TEST_F(windowsImageTest, reservesEightMebibytesOfStackAndShipsWithoutSymbols) {
    const std::string dump = headers();
    std::smatch reserve;
    ASSERT_TRUE(
        std::regex_search(dump, reserve, std::regex(R"(SizeOfStackReserve\s+([0-9a-fA-F]+))")));
    EXPECT_EQ(std::stoull(reserve[1], nullptr, 16), 8ull << 20);

    // The symbol table is gone (a release build is linked with -s).
    const std::string fileHeader = run({KELVARN_MINGW_OBJDUMP, "-f", exe_});
    EXPECT_EQ(fileHeader.find("HAS_SYMS"), std::string::npos) << fileHeader;
    EXPECT_EQ(run({KELVARN_MINGW_OBJDUMP, "-h", exe_}).find(".debug"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::e2e
