/*
 * Checks readSmallFile, which hands back a file's bytes up to a cap and, for a longer file, either
 * fails or returns the first cap bytes, as its last argument says. A table of sizes on both sides
 * of the cap is written to a temporary folder and read back, with the bytes or the full error
 * message compared. The other tests take paths that a plain read would handle badly: a 200 MiB
 * file, a folder and a name that isn't there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using platform::beyondCap;
using platform::readSmallFile;

// A null expectMessage marks a case that must succeed, and only then is expectRead looked at.
struct smallFileCase {
    const char* name;
    size_t size;
    size_t cap;
    beyondCap longer;
    size_t expectRead;          // bytes read when it succeeds
    const char* expectMessage;  // the end of the message when it fails
};

TEST(ReadSmallFile, ReadsUpToTheCapAndRefusesOrCutsALongerFile) {
    const std::vector<smallFileCase> cases = {
        {"empty", 0, 16, beyondCap::refuse, 0, nullptr},
        {"under", 10, 16, beyondCap::refuse, 10, nullptr},
        {"exactly", 16, 16, beyondCap::refuse, 16, nullptr},
        {"one over", 17, 16, beyondCap::refuse, 0, ": it holds more than 16 bytes"},
        {"cut at the cap", 70000, 65536, beyondCap::cut, 65536, nullptr},
        {"short is not cut", 100, 65536, beyondCap::cut, 100, nullptr},
    };
    test::tempFolder root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        // The letters run in a cycle, so the comparison catches bytes from a wrong offset as well
        // as a wrong count.
        for (size_t i = 0; i < c.size; ++i) bytes += char('a' + i % 26);
        fs::path path = root.path() / "file";
        test::writeFile(path, bytes);
        auto read = readSmallFile(path.string(), c.cap, c.longer);
        if (c.expectMessage) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), "can't read " + path.string() + c.expectMessage);
        } else {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, bytes.substr(0, c.expectRead));
        }
    }
}

TEST(ReadSmallFile, AHugeFileIsRefusedOrCutWithoutReadingIt) {
    test::tempFolder root;
    fs::path path = root.path() / "huge";
    test::writeFile(path, "");
    // Growing the empty file gives 209715200 bytes that read as zeros, which is why the cut result
    // is compared with 65536 NUL characters.
    fs::resize_file(path, 200ull * 1024 * 1024);
    auto refused = readSmallFile(path.string(), 65536, beyondCap::refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "can't read " + path.string() + ": it holds more than 65536 bytes");
    auto cut = readSmallFile(path.string(), 65536, beyondCap::cut);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(*cut, std::string(65536, '\0'));
}

TEST(ReadSmallFile, AFolderIsNotAFileAndAMissingFileIsTheSystemsError) {
    test::tempFolder root;
    // With cut, a size over the cap is no reason to fail, so the refusal can only come from what
    // the path is.
    auto folder = readSmallFile(root.str(), 65536, beyondCap::cut);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "can't read " + root.str() + ": it isn't an ordinary file");
    EXPECT_TRUE(folder.error().is(errorKind::notAFile));

    std::string missing = (root.path() / "nowhere").string();
    auto none = readSmallFile(missing, 65536, beyondCap::refuse);
    ASSERT_FALSE(none);
    // The system's wording differs between platforms, so it is taken from readWholeFile on the
    // same path instead of being spelled out.
    EXPECT_EQ(none.error().message(), platform::readWholeFile(missing).error().message());
    EXPECT_FALSE(none.error().is(errorKind::notAFile));
    EXPECT_FALSE(none.error().is(errorKind::noAccess));
}

}  // namespace
}  // namespace kelvarn
