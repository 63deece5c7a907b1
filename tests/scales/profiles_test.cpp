/*
 * Pins down how profile text is checked, stored on disk, loaded back and matched to a device. The
 * first tests work on strings alone, passing JSON to parseProfile and the encoder. The
 * ProfileFolder tests go through real files: bytes are written to a downloads folder,
 * addProfileFile copies them into the profiles folder, and loadLocalProfiles reads that folder
 * back with a digest. Those tests depend on the ProgramData variable pointing at a temporary
 * folder before any profile call is made. The last tests match vendor and product patterns in
 * memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "platform/log.h"
#include "scales/profiles.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::scopedEnv;
using test::tempFolder;
using test::writeFile;

// Going through u8string makes the path library read the bytes as UTF-8. A plain std::string would
// be read in the system's narrow encoding, which on Windows can turn "ü" into other characters.
fs::path utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
// The reverse of utf8Path. In C++20 a u8string holds char8_t and does not convert to std::string,
// so the bytes are copied across one by one.
std::string utf8Of(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

const std::string keyError = "the profile's key must be lower-case letters, numbers and dashes";

// Takes the key as it stands after trimming and lower-casing: the input " NUL " is reported as
// "nul".
std::string deviceKeyError(const std::string& key) {
    return "the profile's key \"" + key + "\" is a name Windows keeps for a device (choose another key)";
}

// Encoding the key as JSON escapes line breaks and backslashes, so a bad key still arrives as
// valid JSON and is refused by the key rule, not by the decoder.
std::string profileWithKey(const std::string& key) { return R"({"key":)" + encodeJson(key) + "}"; }

// The key is compared just for accepted cases, so its default lets refused cases leave it out.
struct parseCase {
    std::string name;
    std::string data;
    std::string error;  // empty: accepted
    std::string key = {};
};

// The order shows in the cases with two faults: the error expected is that of the rule applied
// first. Format comes before key, key before number type, and type before function, so type "
// int16" with fn 6 reports the type.
TEST(ParseProfile, AppliesTheFormatKeyTypeAndFunctionRulesInOrder) {
    // The parentheses matter: with braces this would be a string of two characters, the one with
    // code 64 and 'k'.
    const std::string key64(64, 'k');
    // Keys are trimmed and lower-cased before they are judged, and lengths 2 and 64 pass while 1
    // and 65 fail. Device names are refused on a whole match: "com1" fails, but "com10", "con-2"
    // and "console" pass. Function 0 is accepted along with 3 and 4.
    const std::vector<parseCase> cases = {
        {"no format", R"({"key":"ab"})", "", "ab"},
        {"the format", R"({"format":"kelvarn-scale-profile","key":"ab"})", "", "ab"},
        {"format in capitals", R"({"format":"Kelvarn-Scale-Profile","key":"ab"})",
         "not a Kelvarn scale profile"},
        {"format before key", R"({"format":"x","key":"A_B"})", "not a Kelvarn scale profile"},
        {"key trimmed and lower-cased", R"({"key":" Truck-Scale-2 "})", "", "truck-scale-2"},
        {"key of two", profileWithKey("ab"), "", "ab"},
        {"key of 64", profileWithKey(key64), "", key64},
        {"key starting with a digit", profileWithKey("9k"), "", "9k"},
        {"key of one", profileWithKey("a"), keyError},
        {"key of 65", profileWithKey(key64 + "k"), keyError},
        {"key starting with a dash", profileWithKey("-abc"), keyError},
        {"key with underscore", profileWithKey("ab_c"), keyError},
        {"key with slash", profileWithKey("../evil"), keyError},
        {"key with backslash", profileWithKey("..\\evil"), keyError},
        {"key of dots", profileWithKey(".."), keyError},
        {"key with a dot", profileWithKey("a.kvscale"), keyError},
        {"key with inner space", profileWithKey("ab cd"), keyError},
        {"key with a line break inside", profileWithKey("ab\ncd"), keyError},
        {"non-ASCII key", profileWithKey("w\xC3\xA4ge"), keyError},
        {"no key", "{}", keyError},
        {"key with a NUL", R"({"key":"ab\u0000cd"})", keyError},
        {"key of 4096", profileWithKey(std::string(4096, 'k')), keyError},
        {"the console's name", profileWithKey("con"), deviceKeyError("con")},
        {"a device name in capitals", profileWithKey(" NUL "), deviceKeyError("nul")},
        {"the printer's name", profileWithKey("prn"), deviceKeyError("prn")},
        {"the auxiliary device's name", profileWithKey("aux"), deviceKeyError("aux")},
        {"a COM port's name", profileWithKey("com1"), deviceKeyError("com1")},
        {"COM0", profileWithKey("com0"), deviceKeyError("com0")},
        {"a printer port's name", profileWithKey("lpt9"), deviceKeyError("lpt9")},
        {"COM10 is no device", profileWithKey("com10"), "", "com10"},
        {"a device name with more", profileWithKey("con-2"), "", "con-2"},
        {"console", profileWithKey("console"), "", "console"},
        {"fn 0", R"({"key":"ab","config":{"weight":{"fn":0}}})", "", "ab"},
        {"fn 3", R"({"key":"ab","config":{"weight":{"fn":3}}})", "", "ab"},
        {"fn 4", R"({"key":"ab","config":{"weight":{"fn":4}}})", "", "ab"},
        {"fn 6", R"({"key":"ab","config":{"weight":{"fn":6}}})", "weight function must be 3 or 4"},
        {"fn -3", R"({"key":"ab","config":{"weight":{"fn":-3}}})",
         "weight function must be 3 or 4"},
        {"type Float32", R"({"key":"ab","config":{"weight":{"type":"Float32"}}})", "", "ab"},
        {"type double", R"({"key":"ab","config":{"weight":{"type":"double"}}})",
         R"(unknown weight number type "double")"},
        {"type before fn", R"({"key":"ab","config":{"weight":{"type":" int16","fn":6}}})",
         R"(unknown weight number type " int16")"},
        {"key before type", R"({"key":"a","config":{"weight":{"type":"double"}}})", keyError},
        {"unit and scan taken as they are",
         R"({"key":"ab","config":{"weight":{"unit":"stone"},"scan":{"count":99}}})", "", "ab"},
    };
    // A failed ASSERT leaves the whole test, so cases after it do not run; the trace names the
    // case that stopped it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseProfile(c.data);
        if (c.error.empty()) {
            // Must be an ASSERT: the next line reads through the result, which holds a profile
            // only on success.
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(parsed->Key, c.key);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
        }
    }
}

// Each input is also given straight to the decoder and its own message is expected behind the
// prefix, so rewording a decoder message does not break the loop.
TEST(ParseProfile, WrongJsonIsNotAProfileFileWithTheDecodersMessage) {
    const std::vector<std::string> broken = {
        "",
        "not json",
        R"({"key":"ab")",
        "[]",
        R"("ab")",
        R"({"key":5})",
        R"({"key":"ab","version":1.5})",
        R"({"key":"ab","match":"acme"})",
        R"({"key":"ab","config":{"weight":{"fn":"3"}}})",
    };
    for (const auto& data : broken) {
        SCOPED_TRACE(data);
        // Declared inside the loop so that fields filled from one input cannot carry over into the
        // next.
        profileDef decoded;
        auto decoderSays = decodeJson(data, decoded);
        // Proves that the decoder itself refuses the input. Without it, an input that decodes but
        // breaks a later rule could slip into the list.
        ASSERT_FALSE(decoderSays);
        auto parsed = parseProfile(data);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "not a profile file: " + decoderSays.error().message());
    }
    // One message is spelled out in full, because the loop above would accept whatever text the
    // decoder gave.
    EXPECT_EQ(parseProfile(R"({"key":5})").error().message(),
              R"(not a profile file: "key" should be text, not a number)");
}

// "KEY" and "Manufacturer" are written in other cases than the encoder uses, so this also holds
// the decoder to matching field names without regard to case.
TEST(ParseProfile, NameDefaultsToTheKeyAndOtherFieldsAreKept) {
    auto parsed = parseProfile(
        R"({"KEY":"ab","Manufacturer":"Acme","version":7,"match":{"vendor":"acme"},
            "config":{"weight":{"fn":4,"address":10},"poll_ms":500}})");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Name, "ab");
    EXPECT_EQ(parsed->Manufacturer, "Acme");
    EXPECT_EQ(parsed->Version, 7);
    EXPECT_EQ(parsed->Match.Vendor, "acme");
    EXPECT_EQ(parsed->Config.Weight.Address, 10);
    EXPECT_EQ(parsed->Config.PollMs, 500);
    EXPECT_EQ(parseProfile(R"({"key":"ab","name":"Truck scale"})")->Name, "Truck scale");
}

// Empty texts and a zero version are left out, but "match" and "config" are written even when
// nothing in them is set.
TEST(ProfileJson, WritesFieldsInOrderLeavingEmptyOnesOut) {
    profileDef bare;
    bare.Key = "ab";
    bare.Name = "ab";
    // Taken from the encoder so that the expected text follows the default settings instead of
    // repeating them here.
    const std::string config = encodeJson(scaleConfig{});
    EXPECT_EQ(encodeJson(bare), R"({"key":"ab","name":"ab","match":{},"config":)" + config + "}");

    profileDef full = bare;
    full.Format = "kelvarn-scale-profile";
    full.Manufacturer = "M";
    full.Model = "X5";
    full.ScaleType = "truck";
    full.Note = "n";
    // Filled by position: vendor pattern first, then product pattern.
    full.Match = {"acme", "^X5"};
    full.Version = 3;
    EXPECT_EQ(encodeJson(full),
              R"({"format":"kelvarn-scale-profile","key":"ab","name":"ab","manufacturer":"M",)"
              R"("model":"X5","scale_type":"truck","note":"n",)"
              R"("match":{"vendor":"acme","product":"^X5"},"config":)" +
                  config + R"(,"version":3})");
    profileDef back;
    ASSERT_TRUE(decodeJson(encodeJson(full), back));
    // Compares the two encodings, so a field lost in decoding shows up as missing text.
    EXPECT_EQ(encodeJson(back), encodeJson(full));
}

// A data folder of its own under a temporary ProgramData, and a folder for
// the files staff would add.
class ProfileFolder : public ::testing::Test {
protected:
    // Has to stay the first member: the three below are initialised from it in order of
    // declaration, and are destroyed before it.
    tempFolder root;
    scopedEnv programData{"ProgramData", root.str()};
    fs::path source = root.path() / "downloads";
    // Just a path; the folder is not created here. Tests can therefore check whether adding a file
    // made it, and those that write into it directly must have it created first.
    fs::path profiles = root.path() / "Kelvarn Scales" / "profiles";

    // The console setting outlives the fixture object, which is why TearDown turns it back on for
    // the tests that follow.
    void SetUp() override {
        setLogToConsole(false);
        fs::create_directories(source);
    }
    void TearDown() override { setLogToConsole(true); }

    // The file's path as the program takes paths: UTF-8.
    std::string sourceFile(const std::string& name, const std::string& bytes) {
        fs::path path = source / utf8Path(name);
        writeFile(path, bytes);
        return utf8Of(path);
    }
    std::string logText() { return readFile(root.path() / "Kelvarn Scales" / "agent.log"); }

    // Every file under the temporary root, relative to it.
    std::vector<std::string> allFiles() {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root.path()))
            if (!entry.is_directory()) {
                // The generic form uses forward slashes on Windows too, so one expected list
                // serves every platform. Directories are skipped, so an empty folder does not show
                // in the result.
                std::u8string relative = fs::relative(entry.path(), root.path()).generic_u8string();
                files.emplace_back(relative.begin(), relative.end());
            }
        // Directory iteration has no set order; sorting makes the list comparable.
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(ProfileFolder, ProfilesDirIsInTheDataFolder) {
    EXPECT_EQ(fs::path(profilesDir()), profiles);
}

// The key is normalised for the file name and in the returned profile, while the stored file keeps
// its spacing and capitals exactly as they came.
TEST_F(ProfileFolder, AddStoresTheOriginalBytesUnderTheNormalisedKey) {
    const std::string bytes = R"({ "key": " Truck-Scale-2 ", "name": "Truck scale" })";
    std::string path = sourceFile("my trück.kvscale", bytes);
    // Spaces and double quotes around the path must be stripped before the file is opened.
    auto added = addProfileFile("  \"" + path + "\"  ");
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->Key, "truck-scale-2");
    EXPECT_EQ(added->Name, "Truck scale");
    EXPECT_EQ(readFile(profiles / "truck-scale-2.kvscale"), bytes);
    // Nothing else written: no temporary file left beside it.
    EXPECT_EQ(allFiles(), (std::vector<std::string>{"Kelvarn Scales/profiles/truck-scale-2.kvscale",
                                                    "downloads/my trück.kvscale"}));
#ifndef _WIN32
    // The mask also covers the set-ID and sticky bits, so these must be clear as well as the rest
    // matching.
    EXPECT_EQ(fs::status(profiles).permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(fs::status(profiles / "truck-scale-2.kvscale").permissions() & fs::perms::mask,
              fs::perms(0644));
#endif
}

// "ab" and "AB" normalise to the same key and so to one file name, although the source files
// differ in name.
TEST_F(ProfileFolder, AddingTheSameKeyAgainReplacesTheFile) {
    ASSERT_TRUE(addProfileFile(sourceFile("one.json", R"({"key":"ab","name":"one"})")));
    const std::string second = R"({"key":"AB","name":"two"})";
    ASSERT_TRUE(addProfileFile(sourceFile("two.json", second)));
    EXPECT_EQ(readFile(profiles / "ab.kvscale"), second);
    // Counts every entry in the folder, so a temporary file left behind by the replacement would
    // fail here.
    EXPECT_EQ(std::distance(fs::directory_iterator(profiles), fs::directory_iterator()), 1);
}

TEST_F(ProfileFolder, ReadsOnlyTheFirst65536Bytes) {
    // Builds a valid profile of exactly the given size. The head is 20 characters and the closing
    // quote and brace are 2, so 65536 takes 65514 of 'x'. A size below 22 would wrap the unsigned
    // subtraction.
    auto padded = [](size_t size) {
        std::string head = R"({"key":"ab","note":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // Reading stops at 65536 of the 70000 bytes, inside the note's text, so the JSON is left
    // unterminated and the failure is a decoding error, not one about size.
    auto tooLong = addProfileFile(sourceFile("long.kvscale", padded(70000)));
    ASSERT_FALSE(tooLong);
    // rfind from position 0 can match just at the start, which makes this a prefix check.
    EXPECT_EQ(tooLong.error().message().rfind("not a profile file: ", 0), 0u)
        << tooLong.error().message();
    EXPECT_FALSE(fs::exists(profiles));

    // At exactly the cap the closing quote and brace are still read, so one byte less of reading
    // would make this fail.
    auto atTheCap = addProfileFile(sourceFile("cap.kvscale", padded(65536)));
    ASSERT_TRUE(atTheCap) << atTheCap.error().message();
    EXPECT_EQ(fs::file_size(profiles / "ab.kvscale"), 65536u);
}

TEST_F(ProfileFolder, BadFilesWriteNothingAndSayWhy) {
    struct badFile {
        std::string bytes;
        std::string error;
    };
    // Path-like keys stand here because the key becomes a file name: "../../evil" or "C:evil" must
    // be stopped before a path is built from it. Decoder failures list just the prefix, as the
    // rest is the decoder's wording.
    const std::vector<badFile> cases = {
        {"PK\x03\x04 not json", "not a profile file: "},
        {R"({"key":["ab"]})", "not a profile file: "},
        {R"({"key":"ab","config":{"poll_ms":"fast"}})", "not a profile file: "},
        {R"({"key":"../../evil"})", keyError},
        {R"({"key":"..\\..\\evil"})", keyError},
        {R"({"key":"/etc/passwd"})", keyError},
        {R"({"key":"C:evil"})", keyError},
        {R"({"key":".."})", keyError},
        {profileWithKey(std::string(65, 'a')), keyError},
        {profileWithKey(std::string(4096, 'a')), keyError},
        {R"({"key":"\\\\host\\share\\evil"})", keyError},
        {R"({"key":"ab\u0000/../../evil"})", keyError},
        {R"({"key":"con"})", deviceKeyError("con")},
        {R"({"key":"NUL"})", deviceKeyError("nul")},
        {R"({"key":"com1"})", deviceKeyError("com1")},
        {R"({"key":"lpt1"})", deviceKeyError("lpt1")},
        {R"({"format":"other","key":"ab"})", "not a Kelvarn scale profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto added = addProfileFile(sourceFile("bad.kvscale", c.bytes));
        ASSERT_FALSE(added);
        // Cuts the message to the length of the expected text, so full messages and bare prefixes
        // go through the same check.
        EXPECT_EQ(added.error().message().substr(0, c.error.size()), c.error);
    }
    // Each case reuses one source name, so a single file remains. The list has no agent.log
    // either: a refused add reports through its result and leaves the data folder untouched.
    EXPECT_EQ(allFiles(), std::vector<std::string>{"downloads/bad.kvscale"});
}

TEST_F(ProfileFolder, AMissingFileIsTheSystemsErrorAndCreatesNothing) {
    std::string missing = (source / "nowhere.kvscale").string();
    auto added = addProfileFile(missing);
    ASSERT_FALSE(added);
    // Asks the platform for the same failure again instead of spelling out text that differs
    // between systems.
    EXPECT_EQ(added.error().message(), platform::readWholeFile(missing).error().message());
    EXPECT_FALSE(fs::exists(root.path() / "Kelvarn Scales"));
}

TEST_F(ProfileFolder, AnEmptyOrMissingFolderLoadsNothingWithTheEmptyDigest) {
    const std::string emptyDigest =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // SetUp made just the downloads folder, so here the profiles folder does not exist yet. That
    // is no error and gives the same digest as an existing empty folder.
    auto missing = loadLocalProfiles();
    EXPECT_TRUE(missing.profiles.empty());
    EXPECT_EQ(missing.digest, emptyDigest);
    fs::create_directories(profiles);
    EXPECT_EQ(loadLocalProfiles().digest, emptyDigest);
}

TEST_F(ProfileFolder, TheDigestCoversAcceptedFilesOnly) {
    const std::string valid = R"({"key":"ab"})";
    ASSERT_TRUE(addProfileFile(sourceFile("ab.json", valid)));
    auto one = loadLocalProfiles();
    ASSERT_EQ(one.profiles.size(), 1u);
    EXPECT_EQ(one.digest, sha256Hex(valid));

    // Written straight into the folder, since addProfileFile would refuse a key of one letter.
    writeFile(profiles / "broken.kvscale", R"({"key":"a"})");
    auto withInvalid = loadLocalProfiles();
    EXPECT_EQ(withInvalid.digest, one.digest);
    EXPECT_EQ(withInvalid.profiles.size(), 1u);
    EXPECT_NE(logText().find("profile file broken.kvscale: " + keyError + "\r\n"),
              std::string::npos)
        << logText();

    // Unreadable entries are skipped without a word.
    fs::create_directories(profiles / "folder.kvscale");
    // The log already holds lines from the earlier load, so its length is noted and just the text
    // added after it is searched.
    std::string logBefore = logText();
    EXPECT_EQ(loadLocalProfiles().digest, one.digest);
    EXPECT_EQ(logText().substr(logBefore.size()).find("folder.kvscale"), std::string::npos);

    const std::string other = R"({"key":"cd"})";
    ASSERT_TRUE(addProfileFile(sourceFile("cd.json", other)));
    auto two = loadLocalProfiles();
    EXPECT_EQ(two.profiles.size(), 2u);
    // The digest is taken over the accepted files' bytes joined in load order. broken.kvscale
    // sorts between ab and cd yet adds nothing.
    EXPECT_EQ(two.digest, sha256Hex(valid + other));
}

TEST_F(ProfileFolder, FilesLoadInTheByteOrderOfTheirPaths) {
    fs::create_directories(profiles);
    // Listed out of order on purpose of the check below, which refers to entries by index. File
    // names need not match the keys inside, and the ending is compared with its case, so
    // "c.KVSCALE" is passed over.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"b.kvscale", R"({"key":"bb","name":"lower b"})"},
        {"a.kvscale", R"({"key":"bb","name":"lower a"})"},
        {"Z.kvscale", R"({"key":"zz"})"},
        {"a-b.kvscale", R"({"key":"ab"})"},
        {"ä.kvscale", R"({"key":"ae"})"},
        // Not profile files by name.
        {"c.KVSCALE", R"({"key":"cc"})"},
        {"d.kvscale.bak", R"({"key":"dd"})"},
        {"e.kvscale.tmp", R"({"key":"ee"})"},
    };
    for (const auto& [name, bytes] : files) writeFile(profiles / utf8Path(name), bytes);
    auto local = loadLocalProfiles();
    std::vector<std::string> names;
    for (const auto& p : local.profiles) names.push_back(p.Name);
    // "Z" < "a-b" < "a." < "b" < "ä" byte for byte; both "bb" keys stay.
    EXPECT_EQ(names, (std::vector<std::string>{"zz", "ab", "lower a", "lower b", "ae"}));
    // The same order by index: Z, a-b, a, b, ä. '-' is 0x2D and '.' is 0x2E, which puts
    // "a-b.kvscale" before "a.kvscale".
    EXPECT_EQ(local.digest, sha256Hex(files[2].second + files[3].second + files[1].second +
                                      files[0].second + files[4].second));
}

struct deviceCase {
    // Patterns first, then what the device reports. All four are strings, so swapping two in a
    // case still compiles.
    std::string vendorPattern, productPattern, vendor, product;
    bool fits;
};

// An empty pattern sets no condition, and where both are given both must fit: "^X5" rejects "AX5"
// even though the vendor fits. A broken pattern is not compared as plain text instead, so "[" does
// not fit a vendor called "[".
TEST(MatchesDevice, PatternsFitAnywhereIgnoringCase) {
    const std::vector<deviceCase> cases = {
        {"acme", "", "ACME Scales Ltd", "", true},
        {"acme", "", "ACME Scales Ltd", "X500", true},
        {"acme", "^X5", "ACME Scales Ltd", "x500", true},
        {"acme", "^X5", "ACME Scales Ltd", "AX5", false},
        {"acme", "^X5", "Other Ltd", "x500", false},
        {"", "^X5", "", "X500", true},
        {"", "^X5", "Anyone", "X500", true},
        {"^acme$", "", "ACME Scales Ltd", "", false},
        {"acme|zenith", "", "Zenith", "", true},
        {"", "", "ACME", "X500", false},  // no patterns: fits no device
        {"acme", "", "", "", false},      // the device named itself nothing
        {"", ".*", "", "", false},
        {"[", "", "ACME", "X500", false},  // broken pattern: fits nothing
        {"[", "", "[", "", false},
        {"acme", "(", "ACME", "(", false},
        {"acme", R"(x\1)", "ACME", "x1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendorPattern + " / " + c.productPattern + " on " + c.vendor + " / " +
                     c.product);
        profileDef profile;
        profile.Match = {c.vendorPattern, c.productPattern};
        EXPECT_EQ(profile.matchesDevice(c.vendor, c.product), c.fits);
    }
}

TEST(MatchesDevice, ABrokenPatternReportsNothing) {
    // This test is outside the fixture, so it needs its own data folder; console logging is not
    // turned off here, so a logged line could reach the captured output.
    tempFolder root;
    scopedEnv programData("ProgramData", root.str());
    profileDef profile;
    profile.Match = {"[", ""};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // An EXPECT, not an ASSERT, so that the calls below still run and end both captures when it
    // fails.
    EXPECT_FALSE(profile.matchesDevice("ACME", "X500"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The log file lives in this folder, so its absence shows that nothing was logged to disk.
    EXPECT_FALSE(fs::exists(root.path() / "Kelvarn Scales"));
}

}  // namespace
}  // namespace kelvarn
