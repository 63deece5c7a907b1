#include "platform/security_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/elevation.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

namespace {

// Built once and kept for the life of the process.
PSECURITY_DESCRIPTOR fromSddl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;
    return descriptor;
}

// What lets a holder change a folder's entries or a file's bytes, or the
// rights themselves.
constexpr ACCESS_MASK changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                     MAXIMUM_ALLOWED;

bool isSystemOrAdministrators(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool isTrustedInstaller(PSID sid) {
    static const std::vector<BYTE> trustedInstaller = [] {
        std::vector<BYTE> bytes;
        PSID built = nullptr;
        if (ConvertStringSidToSidW(
                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &built)) {
            auto* start = static_cast<BYTE*>(built);
            bytes.assign(start, start + GetLengthSid(built));
            LocalFree(built);
        }
        return bytes;
    }();
    return !trustedInstaller.empty() && EqualSid(sid, PSID(trustedInstaller.data()));
}

// Each allowing entry, with its SID (null for object entries, which keep
// it elsewhere), until visit says stop; false when it stopped or the list
// can't be read whole. `passedOnToo`: also the entries that only pass
// rights on to what is made inside.
template <class F>
bool forEachAllowed(const ACL* dacl, bool passedOnToo, F&& visit) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return false;
        auto* header = static_cast<ACE_HEADER*>(entry);
        BYTE type = header->AceType;
        bool allows = type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                      type == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                      type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
        if (!allows || (!passedOnToo && (header->AceFlags & INHERIT_ONLY_ACE))) continue;
        // Every allowing entry starts with its header and mask.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        bool plain = type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        if (visit(allowed->Mask, plain ? PSID(&allowed->SidStart) : nullptr)) return false;
    }
    return true;
}

const std::vector<BYTE>& processUser() {
    static const std::vector<BYTE> user = [] {
        std::vector<BYTE> buffer;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
        DWORD size = 0;
        // Asks only for the size; this call is expected to fail.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer.resize(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            buffer.clear();
        CloseHandle(token);
        // The SID pointer inside TOKEN_USER leads into this same buffer. Moving the vector keeps
        // it valid, but a copy would still point into the original.
        return buffer;
    }();
    return user;
}

}  // namespace

PSECURITY_DESCRIPTOR dataFolderDescriptor() {
    // Administrators own the folder, and P shuts out entries inherited from its parent. System and
    // Administrators get full access, while built-in users get a mask that holds none of the
    // changeRights bits. OICI passes the entries on to files and subfolders.
    static const PSECURITY_DESCRIPTOR descriptor =
        fromSddl(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    return descriptor;
}

PSECURITY_DESCRIPTOR secretFileDescriptor() {
    // As above but without an entry for users, and without inheritance flags, as a file has no
    // children.
    static const PSECURITY_DESCRIPTOR descriptor = fromSddl(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    return descriptor;
}

PSECURITY_DESCRIPTOR ownFileDescriptor() {
    static const PSECURITY_DESCRIPTOR descriptor = fromSddl(L"O:BA");
    return descriptor;
}

bool trustedOwner(PSID owner) {
    return owner && IsValidSid(owner) && isSystemOrAdministrators(owner);
}

bool isProcessUser(PSID sid) {
    const std::vector<BYTE>& user = processUser();
    if (!sid || !IsValidSid(sid) || user.empty()) return false;
    PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    return EqualSid(sid, self) != FALSE;
}

namespace {

// False on a system that keeps no owners and names this process's user as
// the owner of everything, its own System32 too (which Windows gives to
// TrustedInstaller): there an owner tells nothing, and only the access
// lists can be judged.
bool ownersKept() {
    static const bool kept = [] {
        wchar_t system[MAX_PATH];
        UINT n = GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return true;
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetNamedSecurityInfoW(system, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                  nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
            return true;
        const bool mine = isProcessUser(owner);
        LocalFree(descriptor);
        return !mine;
    }();
    return kept;
}

}  // namespace

// The administrator's own account is not trusted where owners are kept:
// its programs without rights could change what it owns, and swap the
// program the service runs with the system's rights.
bool trustedParentOwner(PSID owner) {
    if (!owner || !IsValidSid(owner)) return false;
    return isSystemOrAdministrators(owner) || isTrustedInstaller(owner) ||
           (isProcessUser(owner) && isAdmin() && !ownersKept());
}

// Object entries keep their SID elsewhere: judged as anyone's.
bool othersCanChange(const ACL* dacl, PSID owner) {
    if (!dacl) return true;
    return !forEachAllowed(dacl, true, [&](ACCESS_MASK mask, PSID sid) {
        if (!(mask & changeRights)) return false;
        return !sid || !(isSystemOrAdministrators(sid) || (owner && EqualSid(sid, owner)));
    });
}

bool othersHaveAccess(const ACL* dacl) {
    if (!dacl) return true;
    return !forEachAllowed(dacl, true, [&](ACCESS_MASK mask, PSID sid) {
        return mask != 0 && (!sid || !isSystemOrAdministrators(sid));
    });
}

bool othersHold(const ACL* dacl, ACCESS_MASK rights) {
    if (!dacl) return true;
    return !forEachAllowed(dacl, false, [&](ACCESS_MASK mask, PSID sid) {
        return (mask & rights) != 0 && !(sid && trustedParentOwner(sid));
    });
}

// Gives "domain\name", or the name alone when the domain is empty. A SID that can't be looked up,
// such as a deleted account's, is shown in its S-1-... form.
std::string accountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return domainSize ? narrow(domain) + "\\" + narrow(name) : narrow(name);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string shown = narrow(text);
    LocalFree(text);
    return shown;
}

}  // namespace kelvarn::platform
