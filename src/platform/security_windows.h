// Security descriptors of the data folder and the saved secrets, given to
// the system when they are created, and the judging of the rights an
// existing folder or file carries (Win32 only: used by the files and
// folders twins).
#pragma once

#include <windows.h>

#include <string>

namespace kelvarn::platform {

// Owned by Administrators; SYSTEM and Administrators full control, Users
// read and execute, passed on to what is made inside, nothing inherited
// from above. Null when the system can't build it.
PSECURITY_DESCRIPTOR dataFolderDescriptor();
// Owned by Administrators; SYSTEM and Administrators only, nothing
// inherited. Null when the system can't build it.
PSECURITY_DESCRIPTOR secretFileDescriptor();
// Owned by Administrators, the rights passed on by the folder. Null when
// the system can't build it.
PSECURITY_DESCRIPTOR ownFileDescriptor();

// SYSTEM or Administrators: the owners whose folders and files the agent
// trusts, as the service and as an elevated command alike. An
// administrator's own account is not among them: its programs without
// rights could change what it owns.
bool trustedOwner(PSID owner);
// The user this process runs as.
bool isProcessUser(PSID sid);
// The owners of the folders above one that holds a program run with the
// system's rights: SYSTEM, TrustedInstaller and Administrators (and, on a
// system that keeps no owners and names this process's user everywhere,
// that user while it has administrator rights).
bool trustedParentOwner(PSID owner);
// True when the access list lets anyone but SYSTEM, Administrators and the
// owner add, replace, delete or re-permit entries (a missing list lets
// everyone).
bool othersCanChange(const ACL* dacl, PSID owner);
// True when the access list gives anyone but SYSTEM and Administrators any
// access at all.
bool othersHaveAccess(const ACL* dacl);
// True when the list lets anyone but the trusted parent owners have one of
// the rights; entries that only pass rights on are not counted.
bool othersHold(const ACL* dacl, ACCESS_MASK rights);
// "DOMAIN\name" of an account, or its SID text when it has no name here.
std::string accountName(PSID sid);

}  // namespace kelvarn::platform
