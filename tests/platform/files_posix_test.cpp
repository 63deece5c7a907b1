/*
 * Checks that readSmallFile refuses what it shouldn't read, with an exact message and error kind
 * for each refusal. One test hands it pipes and devices, directly and through a symlink. The other
 * forks a child that gives up root, because the rights check means nothing to root, and the
 * child's exit code carries the verdict back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/support.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using platform::beyondCap;
using platform::readSmallFile;

// Each case would block for ever or fill memory if it were read like a file.
TEST(ReadSmallFilePosix, PipesAndDevicesAreNotFilesAndAreToldAtOnce) {
    test::tempFolder root;
    fs::path fifo = root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path linkToZero = root.path() / "zero";
    fs::create_symlink("/dev/zero", linkToZero);
    // A writer that never writes: a blocking read would wait on it.
    fs::path heldFifo = root.path() / "held";
    ASSERT_EQ(::mkfifo(heldFifo.c_str(), 0600), 0);
    // The reader must be opened first: a non-blocking open for writing fails with ENXIO while a
    // FIFO has no reader.
    int reader = ::open(heldFifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = ::open(heldFifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);

    for (const fs::path& path : {fifo, linkToZero, heldFifo, fs::path("/dev/zero"),
                                 fs::path("/dev/null")}) {
        // With cut, /dev/zero could otherwise pass as a file of 65536 bytes, so both modes must
        // refuse.
        for (beyondCap longer : {beyondCap::refuse, beyondCap::cut}) {
            SCOPED_TRACE(path.string());
            auto read = readSmallFile(path.string(), 65536, longer);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(),
                      "can't read " + path.string() + ": it isn't an ordinary file");
            EXPECT_TRUE(read.error().is(errorKind::notAFile));
        }
    }
    ::close(writer);
    ::close(reader);
}

// The system's refusal is told apart from a file that isn't there.
TEST(ReadSmallFilePosix, MissingRightsAreOfTheirOwnKind) {
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("needs root to read as another user");
    test::tempFolder root;
    fs::path locked = root.path() / "locked";
    test::writeFile(locked, "{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
    // Lets uid 65534 pass through the folder, so the refusal comes from the file's own 0600.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto read = readSmallFile(locked.string(), 65536, beyondCap::refuse);
        bool right = !read && read.error().is(errorKind::noAccess) &&
                     read.error().message() ==
                         "can't read " + locked.string() + ": permission denied";
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1 means a wrong result, 3 that the child couldn't change user.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not a noAccess \"permission denied\" error";
}

}  // namespace
}  // namespace kelvarn
