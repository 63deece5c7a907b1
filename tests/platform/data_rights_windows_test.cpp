// The rights of the data folder and the saved secrets, read back from the
// system as a reader of the folder would find them.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cloud/pairing.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/wide_windows.h"
#include "scales/profiles.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using platform::narrow;
using platform::widen;

constexpr const char* systemSid = "S-1-5-18";
constexpr const char* administratorsSid = "S-1-5-32-544";
constexpr const char* usersSid = "S-1-5-32-545";
constexpr DWORD fullControl = FILE_ALL_ACCESS;
constexpr DWORD readAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
constexpr BYTE passedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Wine keeps no security descriptors: it shows each file's Unix mode bits
// as entries for SYSTEM, the owner (always the user running it) and
// Everyone.
bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string shown = narrow(text);
    LocalFree(text);
    return shown;
}

struct entry {
    std::string sid;
    DWORD mask;
    BYTE flags;
    bool operator==(const entry&) const = default;
};

void PrintTo(const entry& e, std::ostream* os) {
    *os << "allow " << e.sid << " mask " << std::hex << e.mask << " flags " << int(e.flags);
}

struct rightsFound {
    bool read = false;
    std::string owner;
    bool isProtected = false;
    std::vector<entry> entries;
};

rightsFound rightsOf(const std::filesystem::path& path) {
    rightsFound found;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return found;
    found.read = dacl != nullptr;
    found.owner = sidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    found.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            found.entries.push_back({"not an allowing entry", 0, 0});
            continue;
        }
        found.entries.push_back(
            {sidText(PSID(&allowed->SidStart)), allowed->Mask, allowed->Header.AceFlags});
    }
    LocalFree(descriptor);
    return found;
}

bool systemOrAdministratorsOrOwner(const std::string& sid, const rightsFound& found) {
    return sid == systemSid || sid == administratorsSid || sid == found.owner;
}

// On a real PC the rights read back are exactly those given. Under wine
// only the entries show, derived from the mode bits the rights became: no
// one but SYSTEM and the owner may get more than the others were given.
void expectRights(const std::filesystem::path& path, const std::vector<entry>& given) {
    SCOPED_TRACE(path.string());
    rightsFound found = rightsOf(path);
    ASSERT_TRUE(found.read);
    if (!underWine()) {
        EXPECT_EQ(found.owner, administratorsSid);
        EXPECT_TRUE(found.isProtected);
        EXPECT_EQ(found.entries, given);
        return;
    }
    DWORD givenToOthers = 0;
    for (const entry& e : given)
        if (e.sid != systemSid && e.sid != administratorsSid) givenToOthers |= e.mask;
    ASSERT_FALSE(found.entries.empty());
    for (const entry& e : found.entries)
        if (!systemOrAdministratorsOrOwner(e.sid, found)) {
            EXPECT_EQ(e.mask & ~givenToOthers, 0u)
                << e.sid << " is given " << std::hex << e.mask;
        }
}

// Made with those rights: wine then leaves everyone else out of the mode
// bits (a later change of rights keeps their reading).
void expectMadeWith(const std::filesystem::path& path, const std::vector<entry>& given) {
    expectRights(path, given);
    if (!underWine()) return;
    rightsFound found = rightsOf(path);
    for (const entry& e : found.entries)
        EXPECT_TRUE(systemOrAdministratorsOrOwner(e.sid, found))
            << path.string() << ": " << e.sid << " is named";
}

const std::vector<entry> folderRights = {
    {systemSid, fullControl, passedOn},
    {administratorsSid, fullControl, passedOn},
    {usersSid, readAndExecute, passedOn},
};
const std::vector<entry> secretRights = {
    {systemSid, fullControl, 0},
    {administratorsSid, fullControl, 0},
};

class dataRights : public testing::Test {
protected:
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    std::filesystem::path folder = root.path() / "Kelvarn Scales";
    savedState state{"agent-1", "tok", "Weigh PC", "North", "", "2024-03-05T14:07:09+01:00", ""};

    // The folder made as anyone could, then given the rights in SDDL.
    void makeFolderWith(const wchar_t* sddl) {
        ASSERT_TRUE(CreateDirectoryW(folder.wstring().c_str(), nullptr));
        PSECURITY_DESCRIPTOR given = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                         &given, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted);
        ASSERT_EQ(SetNamedSecurityInfoW(folder.wstring().data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
                  DWORD(ERROR_SUCCESS));
        LocalFree(given);
    }
};

TEST_F(dataRights, FolderAndSavedFilesAreLockedDownAsTheyAreMade) {
    ASSERT_TRUE(saveState(state));
    saveCachedConfig(scaleList{});
    ASSERT_TRUE(platform::makeDirs(profilesDir()));
    expectMadeWith(folder, folderRights);
    expectMadeWith(folder / "profiles", folderRights);
    expectMadeWith(folder / "agent.json", secretRights);
    expectMadeWith(folder / "scales.json", secretRights);
    // Saved again over the old file: the new one is as locked down.
    ASSERT_TRUE(saveState(state));
    expectMadeWith(folder / "agent.json", secretRights);
}

// Each save writes a new file and moves it over the old one: every
// generation is made locked down, none inherits the folder's Users entry.
TEST_F(dataRights, SavedFilesWrittenAgainAreLockedDownEachTime) {
    savedState repaired{"agent-2", "tok-2", "Weigh PC", "South", "", "2024-04-01T08:00:00Z", ""};
    scaleList first, second;
    first.Rev = "r1";
    second.Rev = "r2";
    struct save {
        std::string what;
        std::function<void()> write;
        std::string file;
        std::string holds;
    };
    const std::vector<save> saves = {
        {"a pairing", [&] { ASSERT_TRUE(saveState(state)); }, "agent.json", "agent-1"},
        {"a scale list", [&] { saveCachedConfig(first); }, "scales.json", "r1"},
        {"a new scale list", [&] { saveCachedConfig(second); }, "scales.json", "r2"},
        {"a new pairing", [&] { ASSERT_TRUE(saveState(repaired)); }, "agent.json", "agent-2"},
    };
    for (const auto& s : saves) {
        SCOPED_TRACE("after " + s.what);
        s.write();
        ASSERT_NE(test::readFile(folder / s.file).find(s.holds), std::string::npos);
        expectMadeWith(folder / s.file, secretRights);
    }
}

// What a folder made without the agent's rights shows: the reading above
// would tell it apart.
TEST_F(dataRights, AFolderMadeWithoutTheAgentsRightsShowsOthers) {
    ASSERT_TRUE(CreateDirectoryW(folder.wstring().c_str(), nullptr));
    rightsFound found = rightsOf(folder);
    ASSERT_TRUE(found.read);
    bool othersNamed = false;
    for (const entry& e : found.entries)
        othersNamed |= !systemOrAdministratorsOrOwner(e.sid, found);
    EXPECT_TRUE(othersNamed) << "the check of the agent's folder would prove nothing here";
}

TEST_F(dataRights, AFolderOfOursThatOthersCanChangeIsResetBeforeUse) {
    const wchar_t* loose[] = {
        L"D:(A;OICI;FA;;;WD)",            // everyone in full
        L"D:(A;OICI;0x1200af;;;WD)",      // everyone may add files and folders
        L"D:NO_ACCESS_CONTROL",           // no list at all: everyone in full
    };
    for (const wchar_t* sddl : loose) {
        SCOPED_TRACE(narrow(sddl));
        std::filesystem::remove_all(folder);
        makeFolderWith(sddl);
        ASSERT_TRUE(checkDataDir());
        expectRights(folder, folderRights);
        ASSERT_TRUE(checkDataDir()) << "passes again once reset";
    }
}

// Makes the folder a junction (a mount point) to target; false where the
// file system makes none.
bool makeJunction(const std::filesystem::path& at, const std::filesystem::path& target) {
    if (!CreateDirectoryW(at.wstring().c_str(), nullptr)) return false;
    HANDLE handle = CreateFileW(at.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::wstring substitute = L"\\??\\" + target.wstring();
    std::wstring print = target.wstring();
    // The mount point layout: tag, lengths, then both names, each ended.
    struct {
        DWORD tag;
        WORD dataLength, reserved;
        WORD substituteOffset, substituteLength, printOffset, printLength;
        wchar_t names[1024];
    } point{};
    point.tag = IO_REPARSE_TAG_MOUNT_POINT;
    point.substituteLength = WORD(substitute.size() * sizeof(wchar_t));
    point.printOffset = WORD(point.substituteLength + sizeof(wchar_t));
    point.printLength = WORD(print.size() * sizeof(wchar_t));
    std::memcpy(point.names, substitute.c_str(), point.substituteLength);
    std::memcpy(reinterpret_cast<char*>(point.names) + point.printOffset, print.c_str(),
                point.printLength);
    point.dataLength = WORD(8 + point.printOffset + point.printLength + sizeof(wchar_t));
    DWORD returned = 0;
    BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &point, point.dataLength + 8,
                                nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    DWORD attrs = GetFileAttributesW(at.wstring().c_str());
    return made && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A user who got there first points the folder elsewhere, so that the
// service's log rotation deletes and renames files there.
TEST_F(dataRights, AJunctionInTheFoldersPlaceIsRefusedAndNotWrittenThrough) {
    std::filesystem::path elsewhere = root.path() / "elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.wstring().c_str(), nullptr));
    if (!makeJunction(folder, elsewhere))
        GTEST_SKIP() << "this system makes no junctions (wine: FSCTL_SET_REPARSE_POINT isn't "
                        "supported)";
    auto refused = checkDataDir();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is a link or a file"), std::string::npos);
    setLogToConsole(false);
    logLine("through the junction");
    setLogToConsole(true);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "agent.log"));
}

// Gives the object to Users, as if a standard user had made it; false where
// the system keeps no owner of its own.
bool giveToUsers(const std::filesystem::path& path) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
        TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    PSID users = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-545", &users)) return false;
    DWORD set = SetNamedSecurityInfoW(path.wstring().data(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    LocalFree(users);
    return set == ERROR_SUCCESS && rightsOf(path).owner == usersSid;
}

TEST_F(dataRights, AFolderOrAFileThatAnotherUserOwnsIsRefusedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "the folder "},
        {"agent.log.1", "the file "},
    };
    for (const auto& [name, what] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(platform::makeDirs(folder.string()));
        std::filesystem::path planted = *name ? folder / name : folder;
        if (*name) test::writeFile(planted, "");
        if (!giveToUsers(planted))
            GTEST_SKIP() << "this system keeps no owners (wine shows the user)";
        auto refused = checkDataDir();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message().find(std::string(what) + planted.string() +
                                                 " belongs to another user"),
                  0u)
            << refused.error().message();
    }
}

// Saved by hand or by an older copy with the folder's rights: the secrets
// go back to SYSTEM and Administrators alone when the folder is checked.
TEST_F(dataRights, SecretsOthersCouldReadGetTheirRightsBack) {
    ASSERT_TRUE(platform::makeDirs(folder.string()));
    for (const char* name : {"agent.json", "scales.json"}) test::writeFile(folder / name, "{}");
    ASSERT_TRUE(checkDataDir());
    expectRights(folder / "agent.json", secretRights);
    expectRights(folder / "scales.json", secretRights);
}

// Made by an elevated command of this user (a folder made by hand, a log
// of an older copy): given to Administrators, so that the service, as
// SYSTEM, trusts them as much as the commands do.
TEST_F(dataRights, WhatThisUserOwnsIsGivenToAdministrators) {
    if (underWine()) GTEST_SKIP() << "this system keeps no owners (wine shows the user)";
    ASSERT_TRUE(CreateDirectoryW(folder.wstring().c_str(), nullptr));
    test::writeFile(folder / "agent.log.1", "");
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> user(256);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size));
    CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    for (const auto& made : {folder, folder / "agent.log.1"})
        ASSERT_EQ(SetNamedSecurityInfoW(made.wstring().data(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION, self, nullptr, nullptr, nullptr),
                  DWORD(ERROR_SUCCESS));

    ASSERT_TRUE(checkDataDir());
    EXPECT_EQ(rightsOf(folder).owner, administratorsSid);
    EXPECT_EQ(rightsOf(folder / "agent.log.1").owner, administratorsSid);
    setLogToConsole(false);
    logLine("a new log");
    setLogToConsole(true);
    EXPECT_EQ(rightsOf(folder / "agent.log").owner, administratorsSid);
}

// The folders above a service's program: wine shows a folder everyone may
// change as one whose entries give Everyone those rights.
TEST(installFolderRights, AFolderOthersMayChangeOnTheWayIsRefused) {
    test::tempFolder root;
    std::filesystem::path open = root.path() / "open";
    ASSERT_TRUE(CreateDirectoryW(open.wstring().c_str(), nullptr));
    PSECURITY_DESCRIPTOR given = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", SDDL_REVISION_1, &given, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted);
    ASSERT_EQ(SetNamedSecurityInfoW(open.wstring().data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              DWORD(ERROR_SUCCESS));
    LocalFree(given);

    EXPECT_TRUE(platform::checkSystemFolders((root.path() / "programs" / "Kelvarn Scales").string()));
    const std::pair<std::string, std::string> refusals[] = {
        {(open / "Kelvarn Scales").string(),
         "other accounts than SYSTEM, TrustedInstaller and Administrators may change " +
             open.string() + ", and could swap the program the service runs as SYSTEM"},
        {"\\\\server\\share\\Kelvarn Scales",
         "\\\\server\\share\\Kelvarn Scales isn't on a drive of this computer"},
    };
    for (const auto& [path, why] : refusals) {
        auto refused = platform::checkSystemFolders(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message(),
                  "the install folder " + path + " can't be trusted: " + why +
                      " (install under folders that only SYSTEM, TrustedInstaller and "
                      "Administrators own and may change: set ProgramFiles to one, or unset it)");
    }
    EXPECT_FALSE(std::filesystem::exists(open / "Kelvarn Scales")) << "nothing is made";
}

}  // namespace
}  // namespace kelvarn
