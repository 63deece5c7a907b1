/*
 * Checks the Windows side of the platform code: quoting arguments for a command line, refusing
 * devices and pipes as files, finding the running program, and guarding folders and log files
 * against links. The tests make real pipes, folders and symbolic links, and those that need links
 * are skipped where the system can't make or show them.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include <windows.h>

#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/wide_windows.h"
#include "support/support.h"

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

// A read of either would wait: the pipe's server never writes.
TEST(ReadSmallFileWindows, DevicesAndPipesAreNotFilesAndAreToldAtOnce) {
    // The process id keeps two runs at the same time from using one pipe name.
    std::wstring pipeName = L"\\\\.\\pipe\\kelvarn-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Copying character by character works because the name is plain ASCII.
    std::string pipe(pipeName.begin(), pipeName.end());
    for (const std::string& path : {std::string("NUL"), pipe}) {
        SCOPED_TRACE(path);
        auto read = readSmallFile(path, 65536, beyondCap::cut);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "can't read " + path + ": it isn't an ordinary file");
        EXPECT_TRUE(read.error().is(errorKind::notAFile));
    }
    CloseHandle(server);
}

TEST(IsAdmin, AnswersWithoutFailing) {
    // Wine runs programs with the Administrators group in force.
    EXPECT_TRUE(isAdmin());
}

TEST(ExecutablePath, NamesTheRunningProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path);
    // The folder depends on the build, so only the program's name is compared; the test has to be
    // built as unit_tests.exe.
    EXPECT_TRUE(path->ends_with("unit_tests.exe")) << *path;
}

class folderGuard : public testing::Test {
protected:
    test::tempFolder root;
    std::string at(const char* name) { return (root.path() / name).string(); }
};

TEST_F(folderGuard, PassesAFolderOrNothingAndRefusesAFile) {
    EXPECT_TRUE(guardFolder(at("missing")));
    CreateDirectoryW(widen(at("plain")).c_str(), nullptr);
    EXPECT_TRUE(guardFolder(at("plain")));
    test::writeFile(root.path() / "file", "x");
    auto refused = guardFolder(at("file"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is a link or a file"), std::string::npos);
}

TEST_F(folderGuard, ALinkIsNeitherTrustedNorWrittenThrough) {
    CreateDirectoryW(widen(at("elsewhere")).c_str(), nullptr);
    test::writeFile(root.path() / "victim.txt", "untouched\n");
    // Windows may deny symbolic links to an ordinary account, which is no failure of the code
    // tested. A link to a folder needs the directory flag, one to a file must go without it.
    if (!CreateSymbolicLinkW(widen(at("linked")).c_str(), widen(at("elsewhere")).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !CreateSymbolicLinkW(widen(at("agent.log")).c_str(), widen(at("victim.txt")).c_str(), 0))
        GTEST_SKIP() << "this system makes no symbolic links here";
    for (const char* name : {"linked", "agent.log"}) {
        // The attributes are those of the link itself, not of its target. Without the reparse bit
        // there would be nothing by which to tell a link from a plain file or folder.
        DWORD attrs = GetFileAttributesW(widen(at(name)).c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
            GTEST_SKIP() << "this system doesn't show links as reparse points";
    }
    EXPECT_FALSE(guardFolder(at("linked")));
    // The failure alone wouldn't show that nothing was written, so the target's content is
    // compared as well.
    EXPECT_FALSE(appendOnce(at("agent.log"), "through the link\r\n"));
    EXPECT_EQ(test::readFile(root.path() / "victim.txt"), "untouched\n");
}

}  // namespace
}  // namespace kelvarn::platform
