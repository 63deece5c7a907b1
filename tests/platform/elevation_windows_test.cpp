// The hand-over to an elevated copy, driven with KelvarnScales.exe itself.
// Wine starts a "runas" program without asking and keeps the caller's
// environment: what it shows is the exit code coming back, the copy's own
// working folder, and the system's folders winning over both the inherited
// and the handed-over ones.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <initguid.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cctype>
#include <filesystem>

#include "cli/commands.h"
#include "platform/elevation.h"
#include "platform/elevation_windows.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/support.h"

namespace kelvarn::platform {
namespace {

using test::scopedEnv;
using test::tempFolder;

const std::string truckProfile =
    R"({"format":"kelvarn-scale-profile","key":"Truck-Scale","name":"Truck scale",)"
    R"("config":{"weight":{"fn":3,"address":0,"type":"int32"}}})";

// KelvarnScales.exe, built beside the tests' folder.
std::string agentExe() {
    auto self = executablePath();
    if (!self) return {};
    return (std::filesystem::path(*self).parent_path().parent_path() / "KelvarnScales.exe").string();
}

class elevatedCopy : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(exe)) GTEST_SKIP() << "KelvarnScales.exe not built at " << exe;
    }
    // The settings as this process has them, and ProgramData as a caller
    // that still sends it would hand it over.
    std::vector<setting> settingsWith(const std::string& programData) {
        auto settings = settingsToHandOver();
        settings.push_back({"ProgramData", programData});
        return settings;
    }
    std::filesystem::path stored(const tempFolder& data) {
        return data.path() / "Kelvarn Scales" / "profiles" / "truck-scale.kvscale";
    }
    std::string exe = agentExe();
};

TEST_F(elevatedCopy, ItsExitCodeReachesTheCaller) {
    tempFolder data;
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"version"}, 0},
        {{"addprofile"}, 1},
        {{"no-such-word"}, 2},
    };
    for (const auto& [args, code] : cases) {
        auto ended = startElevatedCopy(exe, args, settingsWith(data.str()));
        ASSERT_TRUE(ended) << ended.error().message();
        EXPECT_EQ(*ended, code) << args[0];
    }
}

// The system's own data folder, where the elevated copy keeps its files.
std::filesystem::path knownProgramData() {
    wchar_t* path = nullptr;
    std::filesystem::path found;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path)))
        found = path;
    CoTaskMemFree(path);
    return found;
}

// Windows sets both variables in every process: only another folder than
// the system's own is worth the caller's notice.
TEST(SettingsToHandOver, OnlyAnotherFolderThanTheSystemsIsTold) {
    tempFolder elsewhere;
    std::string own = knownProgramData().string(), shouted = own;
    for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {own, {}},
        {shouted + "\\", {}},
        {elsewhere.str(), {"ProgramData"}},
    };
    scopedEnv programFiles("ProgramFiles", std::nullopt);
    for (const auto& [value, chosen] : cases) {
        scopedEnv programData("ProgramData", value);
        EXPECT_EQ(chosenFolderSettings(), chosen) << value;
    }
}

TEST(SettingsToHandOver, NameNoFolder) {
    for (const auto& s : settingsToHandOver())
        EXPECT_TRUE(s.name != "ProgramData" && s.name != "ProgramFiles") << s.name;
}

// Whoever asks for rights must not choose the folders of the copy that has
// them: neither the caller's environment (which wine passes on) nor its
// hand-over decides where the profile goes, the system's folder does.
TEST_F(elevatedCopy, UsesTheSystemsFoldersAndAddsAProfileTypedRelativeElsewhere) {
    tempFolder typedIn, inherited, handedOver;
    test::writeFile(typedIn.path() / "truck.kvscale", truckProfile);
    scopedEnv programData("ProgramData", inherited.str());
    auto before = std::filesystem::current_path();
    std::filesystem::current_path(typedIn.path());

    // The copy works in its own folder, where the typed path means nothing.
    auto relative = startElevatedCopy(exe, {"addprofile", "truck.kvscale"}, settingsWith(handedOver.str()));
    auto whole = startElevatedCopy(exe, {"addprofile", absoluteProfilePath("truck.kvscale")},
                                   settingsWith(handedOver.str()));
    std::filesystem::current_path(before);

    std::filesystem::path system = knownProgramData() / "Kelvarn Scales" / "profiles" /
                                   "truck-scale.kvscale";
    std::string kept = test::readFile(system);
    std::error_code ignored;
    std::filesystem::remove(system, ignored);
    ASSERT_TRUE(relative && whole);
    EXPECT_EQ(*relative, 1);
    EXPECT_EQ(*whole, 0);
    EXPECT_FALSE(std::filesystem::exists(stored(handedOver)));
    EXPECT_FALSE(std::filesystem::exists(stored(inherited)));
    EXPECT_EQ(kept, truckProfile) << system;
}

const std::string pipeName = "00112233445566778899aabbccddeeff";

std::wstring pipePathOf(const std::string& name) {
    return L"\\\\.\\pipe\\KelvarnScales-settings-" + std::wstring(name.begin(), name.end());
}

// The key travels through this pipe: read back, its rights let this user
// and administrators read and nobody else in, and nobody can put a second
// instance beside it for the copy to find.
TEST(SettingsPipe, OnlyThisUserAndAdministratorsMayReadIt) {
    auto pipe = createSettingsPipe(pipeName);
    ASSERT_TRUE(pipe) << pipe.error().message();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe->get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(dacl, nullptr);
    std::vector<std::wstring> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask, DWORD(FILE_GENERIC_READ));
        wchar_t* sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
        allowed.push_back(sid);
        LocalFree(sid);
    }
    LocalFree(descriptor);
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_EQ(allowed[1], L"S-1-5-32-544");

    HANDLE second = CreateNamedPipeW(pipePathOf(pipeName).c_str(), PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 0, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

// A pipe of the announced name served by another process than the one
// named is not taken for the caller's.
TEST(TakeHandOver, RefusesAPipeServedByAnotherProcess) {
    auto pipe = createSettingsPipe(pipeName);
    ASSERT_TRUE(pipe) << pipe.error().message();
    std::string other = std::to_string(GetCurrentProcessId() + 4);
    auto line = takeHandOver({std::string(handOverPrefix) + other + "-" + pipeName, "version"});
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().message().find("the pipe isn't the caller's"), std::string::npos)
        << line.error().message();
}

TEST(TakeHandOver, LeavesAnOrdinaryCommandLineAsItCame) {
    auto line = takeHandOver({"pair", "ABCD-2345"});
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->elevatedCopy);
    EXPECT_EQ(line->args, (std::vector<std::string>{"pair", "ABCD-2345"}));
}

// A copy that can't have the caller's settings must not go on with others.
TEST(TakeHandOver, RefusesAHandOverWithoutItsSettings) {
    const std::string noPipe = std::string(handOverPrefix) + std::to_string(GetCurrentProcessId()) +
                               "-0123456789abcdef0123456789abcdef";
    for (const std::string& first :
         {noPipe, std::string(handOverPrefix) + "12-..\\..\\x", std::string(handOverPrefix)}) {
        auto line = takeHandOver({first, "version"});
        ASSERT_FALSE(line) << first;
        EXPECT_TRUE(line.error().message().ends_with("(run the command again from that window)") ||
                    line.error().message().ends_with("(run the command again)"))
            << line.error().message();
    }
}

}  // namespace
}  // namespace kelvarn::platform
