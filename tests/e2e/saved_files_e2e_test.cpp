// The files the program reads from the PC, run as a person runs it: a
// profile file, the saved pairing and what saves cut short left behind.
// Nothing here may wait on what it reads, nor take more memory than the
// file can sensibly hold.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

// The variable that holds the options of the sanitizer the program was
// built with, if any: the tests and the program are built alike. Empty
// for none, not null: the branch that reads it is compiled in every build.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* sanitizerOptions = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* sanitizerOptions = "TSAN_OPTIONS";
#else
constexpr const char* sanitizerOptions = "";
#endif

// Gives the built program inputs that never end, block on open or are far larger than any real
// file, and checks that it gives up with a fixed message within a time limit. The fixtures lay the
// files out under the scratch folder, then start the program as a child process, natively with
// limited memory or as another user, or under wine. Since out() holds just what has been captured
// so far, the tests wait for the exit or for a log line before they judge the output. File modes
// and leftovers from an earlier step matter, so the order inside a test is part of what it checks.
constexpr auto quick = std::chrono::seconds(10);
constexpr auto wineBoot = std::chrono::seconds(60);

// Stops inside an open bracket: the tests go on with the path of agent.json, the reason and the
// closing bracket.
const std::string notPaired = "Problem: this computer isn't paired with Kelvarn yet (can't read ";

class savedFiles : public e2eTest {
protected:
    // Only names the folder. The tests create it when they need it, so addprofile can be checked
    // for having made nothing there itself.
    fs::path dataFolder() const { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }
    fs::path statePath() const { return dataFolder() / "agent.json"; }

    // The program with its address space limited: reading a large file
    // whole would fail on the limit rather than pass unnoticed. Built with a
    // sanitizer, whose shadow memory alone takes terabytes of address space,
    // it gets the sanitizer's bound on one allocation instead, which ends
    // the program at the first that passes it.
    std::unique_ptr<process> startLimited(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kelvarnExe()};
        envAdditions env = userEnv();
        if (*sanitizerOptions) {
            const char* options = std::getenv(sanitizerOptions);
            env[sanitizerOptions] = std::string(options ? options : "") + ":max_allocation_size_mb=512";
        } else {
            argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=536870912", "--"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<process>(argv, env);
    }

    // The program run as the unprivileged user nobody.
    std::unique_ptr<process> startAsNobody(const std::vector<std::string>& args) {
        // Clearing the supplementary groups matters as much as the two ids: a group kept from root
        // could still open files to the program. Changing ids needs root, so callers check
        // geteuid() first. The program is executed after the change, so nobody must be able to
        // reach and execute it too.
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "--", kelvarnExe()};
        argv.insert(argv.end(), args.begin(), args.end());
        envAdditions env = userEnv();
        env["KELVARN_URL"] = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
        return std::make_unique<process>(argv, env);
    }

    // Writes a complete pairing, replacing what was there. The stream is a temporary that closes
    // at the end of the statement, so the file is whole on return. Its mode comes from the umask;
    // a test that depends on the mode sets it afterwards.
    void writeState() {
        fs::create_directories(dataFolder());
        std::ofstream(statePath(), std::ios::binary)
            << R"({"agent_id": "agent-7", "token": "agent-token-7", "name": "Weigh PC", )"
               R"("yard": "North Yard", "site": "", "paired_at": ""})";
    }
};

// Each one would read for ever, take gigabytes or wait on a writer.
TEST_F(savedFiles, addprofileOfADeviceAHugeFileOrAPipeIsNoProfileAtOnce) {
    fs::path huge = scratch.path() / "huge.kvscale";
    std::ofstream(huge).close();
    // Growing an empty file this way sets its size without writing data, so on a file system with
    // sparse files it takes hardly any disk space. The ull suffix keeps the product, 3221225472,
    // out of int range trouble.
    fs::resize_file(huge, 3ull * 1024 * 1024 * 1024);
    fs::path fifo = scratch.path() / "pipe.kvscale";
    // Nobody opens the writing end, so a plain blocking open for reading would hang until the time
    // limit fails the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"/dev/zero", "not a profile file: can't read /dev/zero: it isn't an ordinary file"},
        {fifo, "not a profile file: can't read " + fifo.string() + ": it isn't an ordinary file"},
        {huge, "not a profile file: "},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        auto p = startLimited({"addprofile", path.string()});
        EXPECT_EQ(p->wait(quick), 1);
        EXPECT_TRUE(p->out().starts_with("Problem: " + message)) << p->out();
        // wholeLines leaves out an unfinished last line, so this asks for one message that ends in
        // a line feed and nothing more after it.
        EXPECT_EQ(wholeLines(p->out()).size(), 1u) << p->out();
    }
    EXPECT_FALSE(fs::exists(dataFolder() / "profiles"));
}

TEST_F(savedFiles, runWithAPipeADeviceOrAHugeFileAsThePairingIsNotPairedAtOnce) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    fs::create_directories(dataFolder());
    const std::string path = statePath().string();
    enum class kind { pipe, linkToZero, huge };
    const std::vector<std::pair<kind, std::string>> cases = {
        {kind::pipe, "it isn't an ordinary file"},
        {kind::linkToZero, "it isn't an ordinary file"},
        {kind::huge, "it holds more than 65536 bytes"},
    };
    for (const auto& [k, why] : cases) {
        SCOPED_TRACE(why);
        fs::remove(statePath());
        if (k == kind::pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (k == kind::linkToZero) fs::create_symlink("/dev/zero", statePath());
        if (k == kind::huge) {
            writeState();
            fs::resize_file(statePath(), 200ull * 1024 * 1024);
        }
        auto p = startLimited({"run"});
        EXPECT_EQ(p->wait(quick), 1);
        EXPECT_EQ(p->out(), notPaired + path + ": " + why +
                                "). Run KelvarnScales and enter a pairing code\n");
    }
}

TEST_F(savedFiles, runWithoutTheRightsToReadThePairingSaysSo) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("needs root to run the program as another user");
    const std::string needsRights =
        "Problem: this computer's pairing can only be read with administrator rights (run "
        "KelvarnScales as root, or start the service)\n";
    // The folders on the way are open to everyone, as on a PC.
    fs::create_directories(dataFolder());
    for (const fs::path& p : {scratch.path(), scratch.path() / "ProgramData"})
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);

    // Never paired, the folder open: not paired.
    ASSERT_EQ(::chmod(dataFolder().c_str(), 0755), 0);
    auto unpaired = startAsNobody({"run"});
    EXPECT_EQ(unpaired->wait(quick), 1);
    EXPECT_EQ(unpaired->out(), notPaired + statePath().string() +
                                   ": no such file or directory). Run KelvarnScales and enter a "
                                   "pairing code\n");

    // Paired: the file is its owner's alone, and so is the folder as the
    // agent makes it.
    writeState();
    ASSERT_EQ(::chmod(statePath().c_str(), 0600), 0);
    auto lockedFile = startAsNobody({"run"});
    EXPECT_EQ(lockedFile->wait(quick), 1);
    EXPECT_EQ(lockedFile->out(), needsRights);
    ASSERT_EQ(::chmod(dataFolder().c_str(), 0700), 0);
    auto lockedFolder = startAsNobody({"run"});
    EXPECT_EQ(lockedFolder->wait(quick), 1);
    EXPECT_EQ(lockedFolder->out(), needsRights);
}

TEST_F(savedFiles, theAgentRemovesWhatSavesCutShortLeftBehindWhenItStarts) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    writeState();
    const std::vector<std::string> leftovers = {"agent.json.1234-0.tmp", "agent.json.tmp",
                                                "scales.json.tmp"};
    for (const auto& name : leftovers)
        std::ofstream(dataFolder() / name) << R"({"token": "agent-token-7"})";
    auto agent = start({"run"}, {{"KELVARN_URL",
                                  "http://127.0.0.1:" + std::to_string(closedLoopbackPort())}});
    ASSERT_TRUE(agent->waitForLine(
        std::regex(".*Kelvarn Scales 1\\.7\\.0 started for North Yard\r?"), quick))
        << agent->out();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dataFolder() / name)) << name;
    EXPECT_TRUE(fs::exists(statePath()));
    agent->sendSignal(SIGINT);
    EXPECT_EQ(agent->wait(quick), 0) << agent->out();
}

class windowsSavedFiles : public windowsE2eTest {
protected:
    // Wine maps drive Z: to the Unix root by default, so /tmp/a/huge.kvscale becomes
    // Z:\tmp\a\huge.kvscale.
    static std::string windowsPath(const fs::path& path) {
        std::string out = "Z:" + path.string();
        for (char& c : out)
            if (c == '/') c = '\\';
        return out;
    }
};

TEST_F(windowsSavedFiles, addprofileOfADeviceOrAHugeFileIsNoProfileAtOnceUnderWine) {
    fs::path huge = scratch.path() / "huge.kvscale";
    std::ofstream(huge).close();
    fs::resize_file(huge, 3ull * 1024 * 1024 * 1024);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NUL", "not a profile file: can't read NUL: it isn't an ordinary file"},
        {windowsPath(huge), "not a profile file: "},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        auto p = startWindowsInFolders({"addprofile", path});
        EXPECT_EQ(p->wait(wineBoot), 1) << p->err();
        EXPECT_TRUE(p->out().starts_with("Problem: " + message)) << p->out();
    }
}

TEST_F(windowsSavedFiles, runWithAHugeFileAsThePairingIsNotPairedUnderWine) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    fs::path folder = scratch.path() / "ProgramData" / "Kelvarn Scales";
    fs::create_directories(folder);
    std::ofstream(folder / "agent.json").close();
    fs::resize_file(folder / "agent.json", 200ull * 1024 * 1024);
    auto run = startWindowsInFolders(
        {"run"}, {{"KELVARN_URL", "http://127.0.0.1:" + std::to_string(closedLoopbackPort())}});
    EXPECT_EQ(run->wait(wineBoot), 1) << run->err();
    EXPECT_TRUE(run->out().starts_with(notPaired)) << run->out();
    EXPECT_TRUE(run->out().ends_with("agent.json: it holds more than 65536 bytes). Run "
                                     "KelvarnScales.exe and enter a pairing code\n"))
        << run->out();
}

}  // namespace
}  // namespace kelvarn::e2e
