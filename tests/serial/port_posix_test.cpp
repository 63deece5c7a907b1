// Linux ports: a kernel pty stands in for the indicator's end of the line;
// the listing runs over a sysfs tty tree laid out in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "serial/port.h"
#include "serial/port_posix.h"
#include "serial/port_rules.h"
#include "support/pty_posix.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ptyPair;
using test::tempFolder;
using test::writeFile;

// Builds the settings by hand, without filling in defaults, so that values such as 9 data bits or
// 12345 baud reach the port code unchanged.
serialSpec lineSettings(std::int64_t baud = 9600, std::int64_t dataBits = 8,
                        std::string parity = "none", std::int64_t stopBits = 1) {
    serialSpec spec;
    spec.Baud = baud;
    spec.DataBits = dataBits;
    spec.Parity = std::move(parity);
    spec.StopBits = stopBits;
    return spec;
}

// Makes a single read and doesn't loop, so tests can see where one read ends. An empty result
// stands for a silent line; an error also returns empty text but fails the test through the check
// inside.
std::string readOnce(serialPort& port, size_t size = 256) {
    std::vector<std::uint8_t> buf(size);
    auto n = port.read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n) return {};
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

TEST(setRawLine, takesTheLineSettings) {
    struct testCase {
        serialSpec spec;
        speed_t speed;
        tcflag_t size;
        // The exact bits expected, so that a leftover PARODD fails the even and the no parity
        // cases.
        tcflag_t parity;  // PARENB and PARODD
        bool twoStop;
    } cases[] = {
        {lineSettings(9600, 8, "none", 1), B9600, CS8, 0, false},
        {lineSettings(19200, 7, "even", 2), B19200, CS7, PARENB, true},
        {lineSettings(4800, 7, "odd", 1), B4800, CS7, PARENB | PARODD, false},
        {lineSettings(115200, 8, "mark", 1), B115200, CS8, 0, false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.spec.Baud);
        termios tio{};
        // Starts from a line set up the wrong way: flow control, 5 data bits, odd parity, line
        // editing and echo are all on. Checks that a bit is off would prove nothing on a zeroed
        // struct.
        tio.c_cflag = CRTSCTS | CS5 | PARODD;
        tio.c_iflag = IXON | IXOFF | ICRNL;
        tio.c_lflag = ICANON | ECHO | ISIG;
        ASSERT_TRUE(setRawLine(tio, c.spec));
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity);
        // Parity checking on input goes with a parity setting; "mark" is handled as no parity, so
        // it stays off there.
        EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != 0);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // A read waits in the driver for the first bytes, at most readTenths.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], readTenths);
    }
    termios tio{};
    // Only the start of the message is compared, up to the colon; what follows is the reason and
    // is not fixed here.
    auto refused = setRawLine(tio, lineSettings(9600, 9, "none", 1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "the port doesn't accept 9600 baud, 9 data bits, none parity: "));
}

// A pty keeps the speed, stop bits and modes it is given (the kernel holds
// a pty at 8 data bits without parity, whatever it is told).
TEST(serialPortPosix, opensRawWithTheLineSettings) {
    for (const serialSpec& spec : {lineSettings(9600, 8, "none", 1), lineSettings(19200, 7, "even", 2)}) {
        SCOPED_TRACE(spec.Baud);
        ptyPair pty;
        auto port = openSerial(pty.slave(), spec);
        ASSERT_TRUE(port) << port.error().message();
        termios tio{};
        // Asks the driver through the port's own handle, so the test sees what took effect and not
        // what was requested.
        ASSERT_EQ(::tcgetattr(static_cast<int>(port->nativeHandle()), &tio), 0);
        speed_t want = spec.Baud == 9600 ? B9600 : B19200;
        EXPECT_EQ(::cfgetospeed(&tio), want);
        EXPECT_EQ(::cfgetispeed(&tio), want);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, spec.StopBits == 2);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
}

TEST(serialPortPosix, readsWhatArrivesAndReturnsOnASilentLine) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readOnce(*port), "");  // silent: no bytes and no error
    // The limit is wide, so a busy machine doesn't fail the test; it only has to show that a read
    // on a silent line comes back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    ASSERT_TRUE(pty.send("ST,GS,+00123.5kg\r\n"));
    EXPECT_EQ(readOnce(*port), "ST,GS,+00123.5kg\r\n");

    ASSERT_TRUE(pty.send("0123456789"));
    // What doesn't fit in the buffer stays in the driver: four bytes are taken here, and the next
    // read gets the other six.
    EXPECT_EQ(readOnce(*port, 4), "0123");  // a full buffer ends the read
    EXPECT_EQ(readOnce(*port), "456789");
}

TEST(serialPortPosix, aPauseOnTheLineEndsARead) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();
    ASSERT_TRUE(pty.send("ab"));
    // Declared after the pty it refers to, so on any way out of the test the thread is joined
    // before the pty goes.
    std::jthread later([&] {
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(pty.send("cd"));
    });
    // The buffer has room for 256 bytes, but the read must return the two it has and not hold them
    // back until "cd" arrives.
    EXPECT_EQ(readOnce(*port), "ab");
    // Waits until "cd" has been sent; a read started earlier could run out of time and rightly
    // return nothing.
    later.join();
    EXPECT_EQ(readOnce(*port), "cd");
}

TEST(serialPortPosix, writesReachTheFarEnd) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();
    std::string request = "W\r\n";
    auto n = port->write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, request.size());
    // Reads at the pty's other end, so the request must have passed through the line unchanged:
    // with output processing left on, a terminal could alter its line end.
    EXPECT_EQ(pty.receive(2000ms), request);
}

// Nobody reads the far end: the write gives up within its bound, short.
TEST(serialPortPosix, aWriteToAStuckLineEndsWithinItsBound) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();
    // 4 << 20 is 4 MiB, far more than a pty buffers, so the write can't complete while nobody
    // reads.
    std::vector<std::uint8_t> flood(4 << 20, 'x');
    auto started = std::chrono::steady_clock::now();
    auto n = port->write(flood);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Either outcome is allowed: a count short of the whole when some bytes went out, or a timeout
    // error. Reporting all bytes as written would be wrong.
    if (n) EXPECT_LT(*n, flood.size());
    else EXPECT_TRUE(n.error().is(errorKind::timeout)) << n.error().message();
}

TEST(serialPortPosix, aPortHeldIsInUseUntilClosed) {
    ptyPair pty;
    auto first = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(first) << first.error().message();
    auto second = openSerial(pty.slave(), lineSettings());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "it's in use by another program (close any other weighbridge software using it)");
    // Closing has to release the hold on the device and not just mark the object closed, which the
    // third open shows.
    ASSERT_TRUE(first->close());
    EXPECT_FALSE(first->isOpen());
    auto third = openSerial(pty.slave(), lineSettings());
    EXPECT_TRUE(third) << third.error().message();
}

TEST(serialPortPosix, aMissingPortIsNoSuchPort) {
    // The first two names mean the same device, one bare and one with its folder; the third lies
    // in a subfolder that may be missing as well, and must still give the same message.
    for (const char* name : {"ttyKelvarnMissing9", "/dev/ttyKelvarnMissing9",
                             "/dev/serial/by-id/usb-Kelvarn_missing-if00-port0"}) {
        auto port = openSerial(name, lineSettings());
        ASSERT_FALSE(port) << name;
        EXPECT_EQ(port.error().message(),
                  "there's no such port on this computer (is the USB converter plugged in?)")
            << name;
    }
}

TEST(serialPortPosix, aRefusedBaudRateIsTheSettingsMessageAndFreesThePort) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings(12345, 8, "none", 1));
    ASSERT_FALSE(port);
    EXPECT_TRUE(port.error().message().starts_with(
        "the port doesn't accept 12345 baud, 8 data bits, none parity: "))
        << port.error().message();
    // The settings are refused after the device has been opened, so the failed open has to give it
    // back; if it stayed held, this open would report it as in use.
    auto again = openSerial(pty.slave(), lineSettings());
    EXPECT_TRUE(again) << again.error().message();
}

// A hung-up line reads end of file at once and for ever: that is a lost
// port, never a silent line.
TEST(serialPortPosix, theFarEndClosedIsALostPort) {
    ptyPair pty;
    auto port = openSerial(pty.slave(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();
    pty.closeMaster();
    // Repeated because the loss has to last: a later read that returned no bytes without an error
    // would look like a silent line, and a caller would wait on it for ever.
    for (int i = 0; i < 3; ++i) {
        std::uint8_t buf[64];
        auto n = port->read(buf);
        ASSERT_FALSE(n) << "read " << *n << " bytes";
        EXPECT_TRUE(n.error().is(errorKind::portLost)) << n.error().message();
    }
}

TEST(serialPortPosix, aCancelledContextOrACloseEndsReads) {
    ptyPair pty;
    // The context is handed over when the port is opened, and cancelling it afterwards must reach
    // that port's reads.
    context ctx = context().withCancel();
    auto port = openSerial(pty.slave(), lineSettings(), ctx);
    ASSERT_TRUE(port) << port.error().message();
    ctx.cancel();
    std::uint8_t buf[16];
    auto n = port->read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(errorKind::cancelled)) << n.error().message();

    // Cancelling stops the reads but doesn't release the device, so the owner still has to close
    // the port.
    auto other = openSerial(pty.slave(), lineSettings());
    ASSERT_FALSE(other);  // still held until closed
    ASSERT_TRUE(port->close());
    n = port->read(buf);
    ASSERT_FALSE(n);
    // The context is still cancelled at this point, yet a closed port reports closed: that check
    // comes before the one for cancelling.
    EXPECT_TRUE(n.error().is(errorKind::closed)) << n.error().message();
}

// A stop comes while a read waits on a silent line: the next read is
// refused, and the wait ends within the read's bound.
TEST(serialPortPosix, aStopIsSeenWithinTheReadsBound) {
    ptyPair pty;
    context ctx = context().withCancel();
    auto port = openSerial(pty.slave(), lineSettings(), ctx);
    ASSERT_TRUE(port) << port.error().message();
    // Tells the main thread that the reader has started; without it the stop could come before the
    // first read and nothing would be waiting.
    std::atomic<bool> reading = false;
    // Written by the reader and looked at only after join(), which orders the two, so it needs no
    // atomic.
    steadyClock::time_point endedAt;
    std::jthread reader([&] {
        std::uint8_t buf[16];
        reading = true;
        // A read that times out on a silent line succeeds with no bytes, so the loop goes on until
        // a read returns an error, here the cancel.
        while (port->read(buf)) {
        }
        endedAt = steadyClock::now();
    });
    while (!reading) std::this_thread::sleep_for(1ms);
    // Gives the reader time to get into the driver's wait, so that the stop arrives in the middle
    // of a read.
    std::this_thread::sleep_for(50ms);
    const auto stoppedAt = steadyClock::now();
    ctx.cancel();
    reader.join();
    // One wait already under way may run to its end, and the next read is refused; the limit
    // covers that wait and some delay in scheduling.
    EXPECT_LT(endedAt - stoppedAt, 400ms);
}

// The word struct is required, because the function stat hides the type of the same name. A path
// that can't be looked at fails the test but still returns a zeroed struct.
struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Which devices may be opened, judged by their numbers as stat gives them
// (stat opens nothing, so the machine's console is safe to ask about).
TEST(judgeTerminal, takesTerminalsAndRefusesConsolesAndOtherDevices) {
    ptyPair pty;
    tempFolder tmp;
    writeFile(tmp.path() / "file", "x");
    struct judgeCase {
        std::string path;
        const char* refusal;  // nullptr: may be opened
    };
    std::vector<judgeCase> cases = {
        {pty.slave(), nullptr},
        {"/dev/zero", notAPortMessage},
        {"/dev/null", notAPortMessage},
        {(tmp.path() / "file").string(), notAPortMessage},
        {tmp.str(), notAPortMessage},
        {"/dev/tty", consolePortMessage},
        {"/dev/console", consolePortMessage},
        {"/dev/ptmx", consolePortMessage},
        {"/dev/tty0", consolePortMessage},
    };
    // Machines without virtual consoles, containers for example, lack these devices, so they are
    // added only where they exist.
    for (const char* vt : {"/dev/tty1", "/dev/tty63"})
        if (fs::exists(vt)) cases.push_back({vt, consolePortMessage});
    // The console list of the machine running the test. A serial port in it must be refused, and
    // one that is missing or not in the list is left out of the cases, so the table differs
    // between machines.
    const std::vector<dev_t> consoles = kernelConsoles("/sys/class/tty");
    for (const std::string& name : {std::string("ttyS0"), std::string("hvc0"), std::string("ttyAMA0")}) {
        const std::string path = "/dev/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && std::ranges::find(consoles, st.st_rdev) != consoles.end())
            cases.push_back({path, consolePortMessage});
    }
    for (const judgeCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto judged = judgeTerminal(statOf(c.path), consoles);
        // A null refusal means the device has to be accepted; there is no message to compare.
        if (!c.refusal) {
            EXPECT_TRUE(judged) << judged.error().message();
            continue;
        }
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().message(), c.refusal);
    }
    // The kernel's console by its numbers, whatever the device.
    const struct stat ptySt = statOf(pty.slave());
    // The same pty was accepted in the table above. Listing its device number as a console is the
    // only change, so the refusal must come from the list.
    const dev_t asConsole[] = {ptySt.st_rdev};
    auto refused = judgeTerminal(ptySt, asConsole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), consolePortMessage);
}

TEST(serialPortPosix, theKernelsConsoleIsNeverOpened) {
    ptyPair pty;
    const dev_t ptyDevice = statOf(pty.slave()).st_rdev;
    // Swaps the source of the console list for one that names our pty, and keeps the old one to
    // put back.
    consoleListFn old = replaceConsoleList([&] { return std::vector<dev_t>{ptyDevice}; });
    auto port = openSerial(pty.slave(), lineSettings());
    replaceConsoleList(std::move(old));
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), consolePortMessage);
    // With the real list back the same pty opens, which shows that the refusal came from the list
    // and that the refused open left nothing held.
    auto again = openSerial(pty.slave(), lineSettings());
    EXPECT_TRUE(again) << again.error().message();
}

// The name is a link that another task keeps pointing at a pty and at
// /dev/zero in turn. An open either gets the pty or refuses the name: it
// never reaches /dev/zero, which an open between the check and the open
// would (it then fails reading the line settings, which /dev/zero has none of).
TEST(serialPortPosix, aLinkFlippedBetweenAPtyAndZeroNeverOpensZero) {
    ptyPair pty;
    tempFolder tmp;
    const fs::path link = tmp.path() / "ttyFlip";
    // The new link is made under another name and renamed over the old one, which replaces it in
    // one step. Removing and creating it in place would leave moments without a link, and opens
    // would then fail with the message for a missing port.
    auto pointAt = [&](const fs::path& target) {
        const fs::path fresh = tmp.path() / "ttyFlip.new";
        fs::remove(fresh);
        fs::create_symlink(target, fresh);
        fs::rename(fresh, link);
    };
    // The link must exist before the loop below makes its first open, whatever the other thread
    // has done by then.
    pointAt(pty.slave());
    const dev_t ptyDevice = statOf(pty.slave()).st_rdev;
    // The thread uses the lambda, the pty and the folder by reference; being declared after them,
    // it is stopped and joined before they are destroyed, even when an ASSERT ends the test early.
    std::jthread flipper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pointAt("/dev/zero");
            pointAt(pty.slave());
        }
    });
    int opened = 0, refused = 0;
    std::vector<std::string> others;
    for (int i = 0; i < 20000; ++i) {
        // Declared inside the loop so that the port is released in each round; held any longer, it
        // would make the next open fail as in use and end up among the other messages.
        auto port = openSerial(link.string(), lineSettings());
        if (port) {
            struct stat st{};
            // Looks at the open handle, not at the name, because the link may have moved again
            // since the open.
            ASSERT_EQ(::fstat(static_cast<int>(port->nativeHandle()), &st), 0);
            EXPECT_EQ(st.st_rdev, ptyDevice);
            ++opened;
        } else if (port.error().message() == notAPortMessage) {
            // The name led to /dev/zero when it was checked and was turned down there, the one
            // refusal that is expected.
            ++refused;
        } else if (others.size() < 5) {
            // A few messages are enough to explain a failure; thousands of rounds could otherwise
            // fill the list.
            others.push_back(port.error().message());
        }
    }
    flipper.request_stop();
    // The text after << is evaluated only when the check fails, that is when the list has a first
    // entry, so front() is never called on an empty one.
    EXPECT_TRUE(others.empty()) << "an open reached /dev/zero: " << others.front();
    // Both outcomes must have occurred, or the run never met the switch it is meant to test and
    // would pass without proving anything.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0) << "the link never led to /dev/zero when looked at";
}

// A silent port is asked whether its name still leads to it: a link
// pointed elsewhere, or gone, says the port was lost.
TEST(serialPortPosix, stillThereComparesTheNameWithTheOpenDevice) {
    ptyPair pty, other;
    tempFolder tmp;
    const fs::path link = tmp.path() / "ttyScale";
    fs::create_symlink(pty.slave(), link);
    auto port = openSerial(link.string(), lineSettings());
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_TRUE(port->stillThere());

    fs::remove(link);
    fs::create_symlink(other.slave(), link);
    // The first pty is still open and working; only the name has changed its target, so the answer
    // comes from comparing devices and not from the state of the line.
    auto moved = port->stillThere();
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is(errorKind::portLost)) << moved.error().message();
    EXPECT_EQ(moved.error().message(), "its name now leads to another device");

    fs::remove(link);
    // With the link removed the name leads nowhere, which must count as a lost port too, although
    // the open device itself still exists.
    auto gone = port->stillThere();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(errorKind::portLost)) << gone.error().message();
}

// ---- the listing over a sysfs tree of our own ----

struct fakeTty {
    const char* name;
    const char* driver;      // empty: no device behind it
    const char* devicePath;  // under the fake devices folder
    const char* type;        // the serial core's port type, or empty
};

// Rebuilds the links sysfs uses: class/tty/NAME/device leads to the device's folder, and the
// driver link in there leads to bus/drivers/DRIVER. For ttyS2 these are devices/pnp/00:04/ttyS2
// and bus/drivers/serial8250.
void layOut(const fs::path& root, const fakeTty& t) {
    fs::path folder = root / "class/tty" / t.name;
    fs::create_directories(folder);
    if (*t.type) writeFile(folder / "type", std::string(t.type) + "\n");
    // An entry without a driver ends as a bare folder with no device link, which is how a virtual
    // console looks and why the listing drops it.
    if (!*t.driver) return;
    fs::path device = root / "devices" / t.devicePath;
    fs::path driver = root / "bus/drivers" / t.driver;
    fs::create_directories(device);
    fs::create_directories(driver);
    fs::create_directory_symlink(device, folder / "device");
    fs::create_directory_symlink(driver, device / "driver");
}

TEST(listTtyPorts, keepsRealPortsSortedByFamilyAndNumberAndNamesConverters) {
    tempFolder tmp;
    // Given out of order so that the sorting shows. ttyS10 has to come after ttyS2, where a plain
    // text sort would put it first. Type 0 removes an 8250 port under either of its driver names,
    // but not ttyAMA0, which belongs to another driver.
    const fakeTty ttys[] = {
        {"tty1", "", "", ""},                                                  // a console
        {"ttyS0", "serial8250", "platform/serial8250/ttyS0", "0"},             // placeholder
        {"ttyS1", "port", "platform/serial8250/port1", "0"},                   // placeholder, newer kernels
        {"ttyS10", "port", "pnp/00:05/port10", "4"},
        {"ttyS2", "serial8250", "pnp/00:04/ttyS2", "4"},
        {"ttyUSB1", "cp210x", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB1", ""},
        {"ttyUSB0", "ftdi_sio", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", ""},
        {"ttyACM0", "cdc_acm", "pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0", ""},
        {"ttyAMA0", "uart-pl011", "platform/fe201000.serial", "0"},            // not an 8250
    };
    for (const fakeTty& t : ttys) layOut(tmp.path(), t);

    std::vector<serialPortInfo> ports = listTtyPorts(tmp.path() / "class/tty");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : ports) got.emplace_back(p.Name, p.Description);
    std::vector<std::pair<std::string, std::string>> want = {
        {"/dev/ttyACM0", "USB converter"}, {"/dev/ttyAMA0", ""},
        {"/dev/ttyS2", ""},                {"/dev/ttyS10", ""},
        {"/dev/ttyUSB0", "USB converter"}, {"/dev/ttyUSB1", "USB converter"},
    };
    // Compares the lists element by element, so the order counts as well as the names and
    // descriptions.
    EXPECT_EQ(got, want);
}

// The port the kernel writes its messages to is a console, not a line to
// an indicator; sysfs names it, and gives its numbers, without opening it.
TEST(listTtyPorts, leavesOutTheKernelsConsole) {
    tempFolder tmp;
    // Both ttyS ports have a driver and a type other than 0, so either would be listed; only the
    // active file written below sets ttyS0 apart.
    const fakeTty ttys[] = {
        {"ttyS0", "port", "pnp/00:03/port0", "4"},
        {"ttyS1", "port", "pnp/00:04/port1", "4"},
        {"ttyUSB0", "ftdi_sio", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", ""},
        {"console", "", "", ""},
    };
    for (const fakeTty& t : ttys) layOut(tmp.path(), t);
    const fs::path ttyClass = tmp.path() / "class/tty";
    writeFile(ttyClass / "console/active", "tty0 ttyS0\n");
    // The device's numbers as major:minor; the makedev(4, 64) expected below is built from this
    // text and not from a real device.
    writeFile(ttyClass / "ttyS0/dev", "4:64\n");
    // tty0 is named in the active file but is not in the table, so its folder has to be made
    // before its numbers can be written.
    fs::create_directories(ttyClass / "tty0");
    writeFile(ttyClass / "tty0/dev", "4:0\n");

    std::vector<std::string> names;
    for (const auto& p : listTtyPorts(ttyClass)) names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyUSB0"}));
    // The console list also holds tty0, which the listing would leave out anyway: it serves to
    // refuse devices on opening, where any console counts.
    EXPECT_EQ(kernelConsoles(ttyClass), (std::vector<dev_t>{makedev(4, 0), makedev(4, 64)}));
    // Without the folder there are no consoles to name, and the result is an empty list instead of
    // a failure.
    EXPECT_TRUE(kernelConsoles(tmp.path() / "no-such-class").empty());
}

TEST(listTtyPorts, aMissingFolderListsNothing) {
    tempFolder tmp;
    // A directory iterator throws on a missing folder unless told otherwise; the listing has to
    // turn that case into an empty result.
    EXPECT_TRUE(listTtyPorts(tmp.path() / "no-such-class").empty());
}

}  // namespace
}  // namespace kelvarn
