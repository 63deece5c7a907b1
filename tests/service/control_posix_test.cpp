// The service as a systemd unit: the unit file written into a folder of the
// test's own and a stand-in systemctl (support/systemctl_posix.h). The
// machine's systemd is never asked.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/pairing.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/control.h"
#include "support/process_posix.h"
#include "support/support.h"
#include "support/systemctl_posix.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names both the file in the unit folder and the argument that systemctl gets, so the tests build
// their paths and their expected calls from it.
const std::string unit = "KelvarnScales.service";

class systemdService : public testing::Test {
protected:
    // Sends each outside thing the service code touches (unit folder, systemctl, data, programs)
    // to a place under root_. The unit folder has to be made here: an install without one is
    // refused, as withoutSystemdNothingIsInstalled shows.
    void SetUp() override {
        fs::create_directories(units());
        env_.push_back(std::make_unique<test::scopedEnv>("KELVARN_SYSTEMD_UNITS", units().string()));
        env_.push_back(std::make_unique<test::scopedEnv>("KELVARN_SYSTEMCTL", systemctl_.program()));
        // The install folder and the pairing lie under these two, and an install also writes both
        // settings into the unit, so the expected unit text must name the same folders.
        env_.push_back(std::make_unique<test::scopedEnv>("ProgramData", (root_.path() / "data").string()));
        env_.push_back(
            std::make_unique<test::scopedEnv>("ProgramFiles", (root_.path() / "programs").string()));
    }

    fs::path units() const { return root_.path() / "units"; }
    fs::path unitFile() const { return units() / unit; }
    // Asks the code under test, which goes by ProgramFiles as it is at the moment of the call. A
    // test that overrides the setting must call this while its override is in force.
    fs::path program() const { return installedProgram(); }

    // One string for each systemctl run, with a bar after each argument: enabling the unit reads
    // "enable|KelvarnScales.service|".
    std::vector<std::string> calls() const { return systemctl_.calls(); }
    void forgetCalls() const { systemctl_.forgetCalls(); }
    void setState(const std::string& state) const { systemctl_.setState(state); }
    void refuse(const std::string& subcommand) const { systemctl_.refuse(subcommand); }
    // An installed service as another copy left it.
    void installedBefore(const std::string& unitText, const std::string& programBytes) const {
        test::writeFile(unitFile(), unitText);
        fs::create_directories(installDir());
        test::writeFile(program(), programBytes);
    }
    // An install copies the program that is running, which here is the test binary itself. That is
    // what the installed file gets compared with.
    std::string runningProgram() const { return *platform::executablePath(); }

    // Must stay the first member: systemctl_ builds its path from it. Members are destroyed in
    // reverse order, so the environment overrides go first and this folder last.
    test::tempFolder root_;
    test::fakeSystemctl systemctl_{root_.path() / "bin"};
    std::vector<std::unique_ptr<test::scopedEnv>> env_;
};

TEST_F(systemdService, aFirstInstallCopiesTheProgramWritesTheUnitAndEnablesAndStartsIt) {
    ASSERT_TRUE(installService()) << installService().error().message();
    // Compared whole, so a line added to the unit, dropped from it or moved fails the test. The
    // two Environment lines carry the folders set in SetUp.
    EXPECT_EQ(test::readFile(unitFile()),
              "# Reads the yard's weighbridges and scales over the network and sends the weights "
              "to Kelvarn.\n"
              "[Unit]\n"
              "Description=Kelvarn Scales\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "Environment=\"ProgramData=" + (root_.path() / "data").string() + "\"\n"
              "Environment=\"ProgramFiles=" + (root_.path() / "programs").string() + "\"\n"
              "ExecStart=\"" + program().string() + "\" service\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // Spelled out because program() comes from the code under test and would agree with itself if
    // the place changed.
    EXPECT_EQ(program().string(), (root_.path() / "programs" / "Kelvarn Scales" / "KelvarnScales").string());
    EXPECT_EQ(test::readFile(program()), test::readFile(runningProgram()));
    struct stat st{};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // set by mistake would show too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The copy is first written under this name beside the program and then moved into place, so
    // after a good install it must be gone.
    EXPECT_FALSE(fs::exists(program().string() + ".new"));
    // systemd has to reload before it knows the new unit, hence daemon-reload ahead of enable and
    // start. Nothing was installed before, so there is no stop and no question about a main
    // process.
    EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload|", "enable|" + unit + "|",
                                                 "start|" + unit + "|"}));
    // The "?" stands for an error, which keeps a failed query apart from any word the service uses
    // for a state.
    EXPECT_EQ(serviceState().value_or("?"), "running");
}

TEST_F(systemdService, anUpdateStopsTheServiceReplacesTheProgramAndKeepsTheUnit) {
    // An ExecStart that an install here would not write: if the update rewrote the unit, this text
    // would be lost.
    const std::string ownUnit = "[Service]\nExecStart=/somewhere/else service\n";
    installedBefore(ownUnit, "the old program");
    setState("active");
    ASSERT_TRUE(installService()) << installService().error().message();
    EXPECT_EQ(test::readFile(unitFile()), ownUnit);
    EXPECT_EQ(test::readFile(program()), test::readFile(runningProgram()));
    // The main process is asked for before the stop, because a stopped unit no longer has one to
    // report. The stop doesn't block, so the state is asked for afterwards. The unit is unchanged,
    // so neither daemon-reload nor enable is needed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"show|-p|MainPID|" + unit + "|",
                                                 "stop|--no-block|" + unit + "|",
                                                 "show|-p|ActiveState|" + unit + "|",
                                                 "start|" + unit + "|"}));
}

// Install folders and settings with characters systemd reads in its own
// ways: systemd itself must accept the unit, run exactly that file, and
// hand the service each setting unchanged.
TEST_F(systemdService, theUnitPassesSystemdsOwnCheckAndCarriesTheSettingsUnchanged) {
    if (!fs::exists("/usr/bin/systemd-analyze"))
        KELVARN_SKIP_WITHOUT("systemd-analyze isn't installed (scripts/install-deps installs systemd)");
    struct awkwardCase {
        std::string programs;  // the ProgramFiles folder's last name
        std::string value;     // ProgramData and KELVARN_ORIGIN
    };
    // In a unit, % starts a specifier, $ a variable, a lone semicolon parts commands, and quotes
    // and backslashes have their own rules. The folder names hold no quotes or backslashes, since
    // an install folder with those is refused; the values may hold them.
    const std::vector<awkwardCase> cases = {
        {"pro%grams $x", "a b"},
        {"pro%%grams", "%n%%"},
        {"semi;colon {x}", "say \"hi\" and 'bye'"},
        {"caf\u00e9 \u20ac", "back\\slash \\\" end"},
        {"-dash =eq", "=x; $HOME ${HOME}"},
    };
    for (const auto& c : cases) {
        // An install keeps a unit that is already there, so without this the later rounds would
        // check the first round's text.
        fs::remove(unitFile());
        // These shadow the fixture's values until the end of the round. ProgramData gets the value
        // as the last part of a path, while KELVARN_ORIGIN gets it bare, so that a value can also
        // begin with an equals sign.
        test::scopedEnv programs("ProgramFiles", (root_.path() / c.programs).string());
        test::scopedEnv data("ProgramData", (root_.path() / c.value).string());
        test::scopedEnv origin("KELVARN_ORIGIN", c.value);
        ASSERT_TRUE(installService()) << c.programs << ": " << installService().error().message();
        std::string text = test::readFile(unitFile());
        // Reads the unit back into plain words, so the checks compare what the service would
        // receive and not how it was quoted.
        auto command = test::readUnitCommand(text);
        EXPECT_EQ(command.execStart, (std::vector<std::string>{program().string(), "service"})) << text;
        EXPECT_EQ(command.environment,
                  (std::vector<std::string>{"ProgramData=" + (root_.path() / c.value).string(),
                                            "ProgramFiles=" + (root_.path() / c.programs).string(),
                                            "KELVARN_ORIGIN=" + c.value}))
            << text;
        // Both the exit status and the error output count, so a warning that leaves the status at
        // 0 still fails the test.
        test::process verify({"/usr/bin/systemd-analyze", "verify", unitFile().string()});
        EXPECT_EQ(verify.waitOrKill(60s), 0) << text << verify.out() << verify.err();
        EXPECT_EQ(verify.err(), "") << text;
    }
}

// The back end's key is a secret: a unit that carries it is root's alone.
TEST_F(systemdService, aUnitCarryingTheKeyIsReadableByRootOnly) {
    struct keyCase {
        const char* key;
        unsigned mode;
    };
    for (const auto& c : {keyCase{"", 0644}, keyCase{"k3y", 0600}}) {
        // A unit left from the round before would be kept, with its old mode and content.
        fs::remove(unitFile());
        test::scopedEnv key("KELVARN_KEY", c.key);
        ASSERT_TRUE(installService()) << installService().error().message();
        struct stat st{};
        ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.key;
        // The test may run as an ordinary user, so the owner is compared with whoever runs it. In
        // a real install that is root, and mode 0600 then shuts out everybody else.
        EXPECT_EQ(st.st_uid, ::geteuid());
        bool carried = test::readFile(unitFile()).find("Environment=\"KELVARN_KEY=k3y\"\n") != std::string::npos;
        // The key's line must be there exactly when a key was set; a mode of 0600 alone wouldn't
        // show that the key reached the unit.
        EXPECT_EQ(carried, *c.key != '\0');
    }
}

// What a unit can't carry is refused before anything is made: no install
// folder, no program, no unit, and systemd isn't asked.
TEST_F(systemdService, whatAUnitCantCarryIsRefusedBeforeAnythingIsWritten) {
    struct refusalCase {
        const char* setting;
        std::string value;
        std::string message;
    };
    // Taken as text because the cases append raw bytes and build the expected messages from the
    // same prefix.
    std::string root = root_.path().string();
    const std::string folderAdvice =
        " (set ProgramFiles to a folder without quotes, backslashes or control characters)";
    // The install folder is held to stricter rules than the settings: quotes and backslashes are
    // refused in it but allowed in a value. The messages stay printable, with a tab shown as \x09
    // and a stray byte as U+FFFD, and for a setting they give its name but not its value, which
    // matters for the key.
    const std::vector<refusalCase> cases = {
        {"ProgramFiles", root + "/say \"x\"",
         "the install folder " + root + "/say \"x\"/Kelvarn Scales can't be named in a systemd "
         "unit: it holds a double quote" + folderAdvice},
        {"ProgramFiles", root + "/back\\slash",
         "the install folder " + root + "/back\\slash/Kelvarn Scales can't be named in a systemd "
         "unit: it holds a backslash" + folderAdvice},
        {"ProgramFiles", root + "/it's",
         "the install folder " + root + "/it's/Kelvarn Scales can't be named in a systemd unit: it "
         "holds a single quote" + folderAdvice},
        {"ProgramFiles", root + "/tab\there",
         "the install folder " + root + "/tab\\x09here/Kelvarn Scales can't be named in a systemd unit: "
         "it holds a control character" + folderAdvice},
        {"ProgramFiles", root + "/bad\xff",
         "the install folder " + root + "/bad\uFFFD/Kelvarn Scales can't be named in a systemd unit: "
         "it holds a byte that isn't UTF-8" + folderAdvice},
        {"ProgramData", root + "/two\nlines",
         "ProgramData can't be handed to the service: it holds a control character (set ProgramData "
         "to plain text, or unset it)"},
        {"KELVARN_URL", "https://x\x7f/",
         "KELVARN_URL can't be handed to the service: it holds a control character (set KELVARN_URL "
         "to plain text, or unset it)"},
        {"KELVARN_KEY", "k\xc3",
         "KELVARN_KEY can't be handed to the service: it holds a byte that isn't UTF-8 (set "
         "KELVARN_KEY to plain text, or unset it)"},
    };
    for (const auto& c : cases) {
        // Lasts for one round, so each case has a single bad setting and the others are back at
        // the fixture's values.
        test::scopedEnv odd(c.setting, c.value);
        auto outcome = installService();
        ASSERT_FALSE(outcome) << c.value;
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_FALSE(fs::exists(unitFile())) << c.value;
        // Asked while the override is in force, so for the ProgramFiles cases this is the odd
        // folder itself. The next check covers the fixture's own programs folder, which must not
        // be made either.
        EXPECT_FALSE(fs::exists(installDir())) << c.value;
        EXPECT_FALSE(fs::exists(root_.path() / "programs")) << c.value;
        EXPECT_EQ(calls(), std::vector<std::string>{}) << c.value;
    }
}

TEST_F(systemdService, eachOperationRunsSystemctlWithItsOwnArguments) {
    struct operationCase {
        const char* name;
        std::function<result<>()> run;
        std::vector<std::string> calls;
    };
    // The stop sequence is the same for a restart, a removal and an update: main process, stop,
    // state.
    const std::string show = "show|-p|ActiveState|" + unit + "|";
    const std::string mainPid = "show|-p|MainPID|" + unit + "|";
    // A restart ends with start and touches neither enable nor reload. A removal disables the unit
    // and finishes with daemon-reload, which makes systemd read its unit folders again.
    const std::vector<operationCase> cases = {
        {"restart", restartService,
         {mainPid, "stop|--no-block|" + unit + "|", show, "start|" + unit + "|"}},
        {"state",
         []() -> result<> {
             // Drops the state's word and passes on the error, so that the query fits the same
             // signature as the other operations.
             if (auto state = serviceState(); !state) return fail(std::move(state.error()));
             return {};
         },
         {show}},
        {"remove", uninstallService,
         {mainPid, "stop|--no-block|" + unit + "|", show, "disable|" + unit + "|", "daemon-reload|"}},
    };
    for (const auto& c : cases) {
        // Set up anew in each round, since an operation may stop the service or delete its files.
        // The calls are forgotten last, so the list holds just what the operation ran.
        installedBefore("[Service]\n", "program");
        setState("active");
        forgetCalls();
        auto outcome = c.run();
        EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().message();
        EXPECT_EQ(calls(), c.calls) << c.name;
    }
}

TEST_F(systemdService, theUnitsStatesReadAsTheServicesWords) {
    // A reloading service still runs and a failed one doesn't, so they share the words of active
    // and inactive. A state without a word of its own reads as unknown and isn't an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"active", "running"},       {"reloading", "running"},      {"inactive", "stopped"},
        {"failed", "stopped"},       {"activating", "starting"},    {"deactivating", "stopping"},
        {"maintenance", "unknown"},  {"", "unknown"},
    };
    installedBefore("[Service]\n", "program");
    for (const auto& [state, word] : cases) {
        setState(state);
        EXPECT_EQ(serviceState().value_or("?"), word) << state;
    }
    // The missing file alone decides the answer: systemctl must not be run at all.
    fs::remove(unitFile());
    forgetCalls();
    EXPECT_EQ(serviceState().value_or("?"), "not installed");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(systemdService, removingTakesTheUnitThePairingAndTheProgramAndLeavesTheLog) {
    installedBefore("[Service]\n", "program");
    fs::path data = root_.path() / "data" / "Kelvarn Scales";
    fs::create_directories(data / "profiles");
    // Of these, agent.json is the pairing. The log and the scales' settings sit in the same
    // folder, so a removal that cleared the whole folder would fail the checks below.
    for (const char* name : {"agent.json", "agent.log", "scales.json"}) test::writeFile(data / name, "x");
    ASSERT_TRUE(uninstallService());
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_FALSE(fs::exists(data / "agent.json"));
    // The folder itself must go, not just the program in it.
    EXPECT_FALSE(fs::exists(installDir()));
    for (const char* name : {"agent.log", "scales.json", "profiles"}) EXPECT_TRUE(fs::exists(data / name)) << name;
    // Once more, with nothing installed: no error, and systemd isn't asked.
    forgetCalls();
    EXPECT_TRUE(uninstallService());
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(systemdService, failuresSayWhatWasBeingDone) {
    struct failureCase {
        const char* refused;   // the subcommand systemctl refuses
        bool installed;        // a unit is there before
        std::function<result<>()> run;
        std::string message;
    };
    // Each message goes from the outside in: what was being done, the systemctl command, then what
    // systemctl said. A plain restart has no first part. Refusing start is tried with and without
    // a unit, because a first install and an update reach it by different steps.
    const std::vector<failureCase> cases = {
        {"enable", false, installService,
         "creating the service: systemctl enable KelvarnScales.service: failed to enable unit: "
         "Access denied"},
        {"start", false, installService,
         "starting the service: systemctl start KelvarnScales.service: failed to start unit: "
         "Access denied"},
        {"start", true, installService,
         "starting the service: systemctl start KelvarnScales.service: failed to start unit: "
         "Access denied"},
        {"disable", true, uninstallService,
         "removing the service: systemctl disable KelvarnScales.service: failed to disable unit: "
         "Access denied"},
        {"start", true, restartService,
         "systemctl start KelvarnScales.service: failed to start unit: Access denied"},
        {"", false, restartService,
         "the service KelvarnScales.service isn't installed (there is no " + unitFile().string() + ")"},
    };
    // No failed step loses the pairing, nor a program that was installed.
    fs::path pairing = root_.path() / "data" / "Kelvarn Scales" / "agent.json";
    fs::create_directories(pairing.parent_path());
    for (const auto& c : cases) {
        // Rows marked as not installed must find no unit, whatever the row before left behind.
        fs::remove(unitFile());
        if (c.installed) installedBefore("[Service]\n", "program");
        test::writeFile(pairing, "paired");
        // Replaces the refusal of the round before: the second row can only fail at start if
        // enable works again.
        refuse(c.refused);
        auto outcome = c.run();
        ASSERT_FALSE(outcome) << c.refused;
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_EQ(test::readFile(pairing), "paired") << c.message;
        // Checked just where a program was there before; for a failed first install the test
        // leaves open whether the copy stays.
        if (c.installed) {
            EXPECT_TRUE(fs::exists(program())) << c.message;
        }
    }
    // A unit that couldn't be enabled is taken away again.
    refuse("enable");
    fs::remove(unitFile());
    EXPECT_FALSE(installService());
    EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(systemdService, withoutSystemdNothingIsInstalled) {
    fs::remove_all(units());
    auto outcome = installService();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "opening systemd: there is no unit folder " +
                                             units().string() + " (the service needs systemd)");
    // With no unit folder the state is an error and not "not installed", so a caller can tell a
    // machine without systemd from one without the service.
    EXPECT_FALSE(serviceState());
}

// systemd, like Windows, may report the service stopped before its process
// has let go of the program: a process that ends a second after the stop
// must still see the old program, whether an update replaces it or a
// removal deletes it.
TEST_F(systemdService, theProgramIsReplacedOrDeletedOnlyOnceTheServicesProcessHasEnded) {
    struct operationCase {
        const char* name;
        std::function<result<>()> run;
    };
    // The removal has to come second: the check after the loop expects the program to be gone.
    for (const auto& c : {operationCase{"update", installService}, operationCase{"remove", uninstallService}}) {
        installedBefore("[Service]\n", "the old program");
        setState("active");
        fs::path seen = root_.path() / "seen";
        fs::path ready = root_.path() / "ready";
        // Left over from the first round, this file would end the wait below before the new shell
        // has set its trap.
        fs::remove(ready);
        // The shell gets the program as $0, the copy it makes as $1 and the ready file as $2. On
        // TERM it sleeps a second, copies what the program's path then holds, and exits with 0.
        // The trap is set before the ready file appears, so a TERM sent after that can't end the
        // shell early. A shell runs a trap once its current command ends, hence the short sleeps
        // in the loop.
        test::process service({"/bin/sh", "-c",
                               "trap 'sleep 1; cat \"$0\" > \"$1\"; exit 0' TERM; : > \"$2\"; "
                               "while :; do sleep 0.05; done",
                               program().string(), seen.string(), ready.string()});
        // Polls every 10 ms and gives up after 5 seconds, so a shell that fails to start fails the
        // test and doesn't hang it.
        for (auto until = std::chrono::steady_clock::now() + 5s;
             !fs::exists(ready) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready));
        systemctl_.setMainProcess(service.pid());
        auto outcome = c.run();
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
        // The loop has no end of its own, so a status of 0 means that the trap ran through to its
        // exit.
        EXPECT_EQ(service.waitOrKill(5s), 0) << c.name;
        // Compared with == so that a failure doesn't print the contents: after a replacement that
        // came too early, they would be the whole test binary.
        EXPECT_TRUE(test::readFile(seen) == "the old program") << c.name << ": gone while it ran";
    }
    EXPECT_FALSE(fs::exists(program())) << "removed in the end";
}

// Makes a folder take no new file, not even from root; undone at the end.
class lockedFolder {
public:
    // The descriptor stays open for the object's life, so the destructor can clear the flag on the
    // same folder.
    explicit lockedFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Reads the flags first and writes them back with one bit added, which keeps the others.
        // Any step that fails leaves locked_ false, as happens without root or on a file system
        // that lacks these flags.
        locked_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0 &&
                  ::ioctl(fd_, FS_IOC_SETFLAGS, &(flags_ |= FS_IMMUTABLE_FL)) == 0;
    }
    ~lockedFolder() {
        // Skipped when the lock wasn't taken. If the flag stayed on, nothing in the folder could
        // be deleted, and the test's own folder couldn't be cleared away.
        if (locked_) ::ioctl(fd_, FS_IOC_SETFLAGS, &(flags_ &= ~FS_IMMUTABLE_FL));
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    int flags_ = 0;
    bool locked_ = false;
};

// An update whose copy fails after the stop starts the service again on
// the program that was there, and says so; no half copy is left.
TEST_F(systemdService, anUpdateThatFailsAfterTheStopStartsTheOldProgramAgain) {
    struct failedCase {
        const char* refused;  // the systemctl subcommand that fails as well
        std::string ending;
    };
    // The copy is made under the .new name inside the install folder. The immutable folder refuses
    // the new file, so the error names that path and not the program's.
    const std::string cause = "copying the program to " + installDir() + ": can't write " +
                              program().string() + ".new: operation not permitted";
    // In the second row the start fails as well, and the message must then give both causes, not
    // just the later one.
    const std::vector<failedCase> cases = {
        {"", "the update failed (" + cause + "); Kelvarn Scales is running the version it had"},
        {"start", "the update failed (" + cause + "), and Kelvarn Scales couldn't be started again: "
                  "systemctl start " + unit + ": failed to start unit: Access denied"},
    };
    for (const auto& c : cases) {
        installedBefore("[Service]\n", "the old program");
        setState("active");
        refuse(c.refused);
        forgetCalls();
        result<> outcome;
        {
            // The folder has to exist by now, which installedBefore sees to. The inner block ends
            // the lock before the checks and before the next round.
            lockedFolder folder(installDir());
            if (!folder.locked()) GTEST_SKIP() << "can't make a folder immutable here (needs root on ext4 or the like)";
            outcome = installService();
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.ending);
        EXPECT_EQ(test::readFile(program()), "the old program");
        EXPECT_FALSE(fs::exists(program().string() + ".new"));
        std::vector<std::string> done = calls();
        ASSERT_FALSE(done.empty());
        // The first call shows that the update had begun its stop, and the last that it tried to
        // start again, even where that start was refused. What lies between is left open.
        EXPECT_EQ(done.front(), "show|-p|MainPID|" + unit + "|");
        EXPECT_EQ(done.back(), "start|" + unit + "|") << c.refused;
    }
}

class programCopy : public testing::Test {
protected:
    fs::path at(const char* name) const { return folder_.path() / name; }
    test::tempFolder folder_;
};

// The old program is replaced, never written into: a running copy keeps
// reading its own file, and nothing of the old one is changed.
TEST_F(programCopy, replacesTheOldProgramInOneStep) {
    // The new text is 15 bytes and the leftover .new file 35. A copy that wrote over the leftover
    // without cutting it would keep 20 stale bytes at its end.
    test::writeFile(at("new"), "the new program");
    test::writeFile(at("KelvarnScales"), "the old program");
    test::writeFile(at("KelvarnScales.new"), "a copy cut short before, and longer");
    // Stands in for a running copy. The open descriptor keeps the old file alive after its name
    // has gone to the new one.
    int old = ::open(at("KelvarnScales").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ASSERT_TRUE(copyFile(at("new").string(), at("KelvarnScales").string()));
    EXPECT_EQ(test::readFile(at("KelvarnScales")), "the new program");
    EXPECT_FALSE(fs::exists(at("KelvarnScales.new")));
    char seen[64] = {};
    // Reads through the old descriptor: if the copy had written into the existing file, the new
    // text would show here.
    EXPECT_EQ(std::string(seen, size_t(::pread(old, seen, sizeof seen, 0))), "the old program");
    ::close(old);
}

TEST_F(programCopy, aFailedMoveLeavesTheOldProgramWhole) {
    test::writeFile(at("new"), "the new program");
    test::writeFile(at("KelvarnScales"), "the old program");
    // An immutable file can be neither replaced nor deleted.
    int fd = ::open(at("KelvarnScales").c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The comma adds the flag and then sets it, and is reached only once the current flags were
    // read, so the other flags are kept.
    bool locked = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!locked) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "can't make a file immutable here (needs root on ext4 or the like)";
    }
    // The folder itself isn't locked, so the .new copy can be written and it is the move onto the
    // program that fails.
    auto outcome = copyFile(at("new").string(), at("KelvarnScales").string());
    // The flag comes off before any assertion: a failed ASSERT leaves the test at once, and the
    // immutable file would then block the removal of the folder.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_FALSE(outcome);
    // Names the program and not the .new copy, since the move failed and not the writing.
    EXPECT_EQ(outcome.error().message(),
              "can't write " + at("KelvarnScales").string() + ": operation not permitted");
    EXPECT_EQ(test::readFile(at("KelvarnScales")), "the old program");
    // No copy is left beside it: it would keep the install folder from going.
    EXPECT_FALSE(fs::exists(at("KelvarnScales.new")));
}

TEST_F(programCopy, aMissingSourceTouchesNothing) {
    test::writeFile(at("KelvarnScales"), "the old program");
    // The source can't be opened, so the message names the source, and neither the program nor a
    // .new file may show a trace of the attempt.
    auto outcome = copyFile(at("gone").string(), at("KelvarnScales").string());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(),
              "can't read " + at("gone").string() + ": no such file or directory");
    EXPECT_EQ(test::readFile(at("KelvarnScales")), "the old program");
    EXPECT_FALSE(fs::exists(at("KelvarnScales.new")));
}

// The service runs the installed program as root: a folder on the way that
// another user owns or may change, or that leads through one, refuses the
// install before anything is written or started.
TEST_F(systemdService, anInstallFolderOthersCouldChangeIsRefusedBeforeAnythingIsWritten) {
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("needs root to make folders of another user");
    constexpr uid_t otherUser = 65534;
    // ProgramFiles will be the inner folder, so "above" is two levels over the install folder. A
    // check of the install folder and its direct parent alone would miss it.
    const fs::path above = root_.path() / "above", programs = above / "programs";
    // The mode is set after the folder is made because the umask cuts the mode given at creation.
    // Parents that are missing get made too, with the default mode.
    auto folder = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    };
    struct parentsCase {
        const char* what;
        std::function<void()> make;
        std::string why;  // empty: the install goes on
    };
    const std::string asRoot = ", who could swap the program the service runs as root";
    // Write access for the group (0775) or for others (0757) is each enough for a refusal. The
    // sticky bit of 01777 keeps others from swapping an entry that root owns, but not from making
    // a missing one first. So a shared folder is refused while "programs" is missing and accepted
    // in the last row, where root's own folder is already there.
    const parentsCase cases[] = {
        {"another user's folder above", [&] { folder(above, 0755, otherUser); },
         above.string() + " belongs to another user than root (uid 65534)" + asRoot},
        {"a folder above the group may change", [&] { folder(above, 0775); },
         "other users than root can change " + above.string() + ", and could swap the program "
         "the service runs as root"},
        {"a shared folder where a missing part is made", [&] { folder(above, 01777); },
         "other users than root can change " + above.string() + ", and could swap the program "
         "the service runs as root"},
        {"an install folder others may add to", [&] { folder(programs / "Kelvarn Scales", 0757); },
         "other users than root can change " + (programs / "Kelvarn Scales").string() +
             ", and could swap the program the service runs as root"},
        {"a link through another user's folder",
         [&] {
             // The path goes through the link into this folder, so the message must name the
             // link's target and not the link.
             folder(root_.path() / "theirs", 0755, otherUser);
             fs::create_directory_symlink(root_.path() / "theirs", above);
         },
         (root_.path() / "theirs").string() + " belongs to another user than root (uid 65534)" +
             asRoot},
        {"a file in a folder's place", [&] { test::writeFile(above, "not a folder"); },
         above.string() + " isn't a folder"},
        {"root's folder in a shared one", [&] { folder(above, 01777), folder(programs, 0755); }, ""},
    };
    test::scopedEnv files("ProgramFiles", programs.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // For the link case this removes the link and not what it points to, so the target is
        // removed on its own. The error code form keeps a path that can't be removed from
        // throwing.
        fs::remove_all(above, ec);
        fs::remove_all(root_.path() / "theirs", ec);
        fs::remove(unitFile(), ec);
        forgetCalls();
        c.make();
        // One case makes the install folder itself, so the check after the refusal compares with
        // what was there before and doesn't demand that the folder be missing.
        bool installFolderThere = fs::exists(installDir());
        auto installed = installService();
        if (c.why.empty()) {
            EXPECT_TRUE(installed) << installed.error().message();
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(),
                  "the install folder " + installDir() + " can't be trusted: " + c.why +
                      " (install under folders that only root owns and may change: set "
                      "ProgramFiles to one, or unset it for /opt)");
        EXPECT_EQ(fs::exists(installDir()), installFolderThere);
        EXPECT_FALSE(fs::exists(program()));
        EXPECT_FALSE(fs::exists(unitFile()));
        EXPECT_TRUE(calls().empty());
    }
}

}  // namespace
}  // namespace kelvarn
