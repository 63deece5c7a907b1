// Serial ports on Linux: the kernel's tty devices, opened raw and exclusive.
#include "serial/port_posix.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stop_token>
#include <system_error>

#include "net/socket.h"
#include "platform/os_error_posix.h"
#include "serial/port_rules.h"

namespace kelvarn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- listing ----

namespace {

std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The serial core's port type: the sysfs attribute, or TIOCGSERIAL when a
// kernel lacks it; nothing when neither tells.
std::optional<int> portType(const fs::path& ttyFolder, const std::string& devicePath) {
    std::string text = readFirstLine(ttyFolder / "type");
    if (!text.empty()) {
        // Text that isn't a number, or one too large for an int, makes stoi throw; the answer is
        // then nothing, and the ioctl below isn't tried.
        try {
            return std::stoi(text);
        } catch (...) {
            return std::nullopt;
        }
    }
    int fd = ::open(devicePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    serial_struct info{};
    bool ok = ::ioctl(fd, TIOCGSERIAL, &info) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return info.type;
}

// Every PC lists ttyS0 to ttyS31 from the 8250 driver whether or not a UART
// is there; those without one have the type PORT_UNKNOWN.
bool isPlaceholder(const fs::path& ttyFolder, const std::string& name,
                   const std::string& driver, const std::string& devicePath) {
    if (!name.starts_with("ttyS")) return false;
    // Older kernels bind the 8250 platform driver, newer ones the serial
    // core's "port" driver on the serial-base bus.
    if (driver != "serial8250" && driver != "port") return false;
    std::optional<int> type = portType(ttyFolder, devicePath);
    // Only a type known to be PORT_UNKNOWN hides a port; when the type can't be found out, the
    // port stays listed.
    return type && *type == PORT_UNKNOWN;
}

// The names in the console's `active` file: the ttys the kernel writes its
// messages to (ttyS0 on a machine with a serial console).
std::vector<std::string> activeConsoleNames(const fs::path& ttyClass) {
    std::ifstream in(ttyClass / "console" / "active");
    std::vector<std::string> names;
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

// "4:64" as sysfs writes a device's numbers.
std::optional<dev_t> deviceNumbers(const std::string& text) {
    unsigned int kind = 0, which = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> kind >> colon >> which) || colon != ':') return std::nullopt;
    return makedev(kind, which);
}

}  // namespace

std::vector<dev_t> kernelConsoles(const fs::path& ttyClass) {
    std::vector<dev_t> devices;
    for (const std::string& name : activeConsoleNames(ttyClass))
        if (auto device = deviceNumbers(readFirstLine(ttyClass / name / "dev"))) devices.push_back(*device);
    return devices;
}

std::vector<serialPortInfo> listTtyPorts(const fs::path& ttyClass) {
    std::vector<serialPortInfo> ports;
    const std::vector<std::string> consoles = activeConsoleNames(ttyClass);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(ttyClass, ec)) {
        fs::path folder = entry.path();
        std::string name = folder.filename().string();
        fs::path device = folder / "device";
        if (!fs::exists(device, ec)) continue;  // virtual consoles, ptys
        if (std::ranges::find(consoles, name) != consoles.end()) continue;
        std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
        fs::path resolved = fs::canonical(device, ec);
        std::string devicePath = "/dev/" + name;
        if (isPlaceholder(folder, name, driver, devicePath)) continue;
        std::string description = converterDescription(name);
        if (description.empty()) description = converterDescription(driver);
        if (description.empty()) description = converterDescription(resolved.string());
        ports.push_back({devicePath, description});
    }
    sortByFamilyAndNumber(ports);
    return ports;
}

std::vector<serialPortInfo> systemSerialPorts() { return listTtyPorts("/sys/class/tty"); }

// ---- which devices are opened ----

namespace {

std::mutex consolesMu;
consoleListFn& currentConsoleList() {
    static consoleListFn list = [] { return kernelConsoles("/sys/class/tty"); };
    return list;
}

std::vector<dev_t> consolesNow() {
    consoleListFn list;
    {
        std::lock_guard lock(consolesMu);
        list = currentConsoleList();
    }
    return list();
}

// Opening some character devices acts at once (a watchdog starts counting
// down to a reboot), so a device is known to be a terminal before it is
// opened: sysfs files it under the tty class, or it is a pseudo-terminal's
// side, which sysfs doesn't list.
bool isTerminalDevice(dev_t device) {
    unsigned int kind = major(device);
    if (kind >= 136 && kind <= 143) return true;
    std::error_code ec;
    fs::path subsystem = fs::read_symlink(
        "/sys/dev/char/" + std::to_string(kind) + ":" + std::to_string(minor(device)) + "/subsystem", ec);
    return !ec && subsystem.filename() == "tty";
}

// Terminals that are no line to an indicator: /dev/tty, /dev/console,
// /dev/ptmx and ttyprintk (major 5), the virtual consoles /dev/tty0 to
// /dev/tty63 (major 4 below the serial ports' minors), and the ports the
// kernel writes its own messages to.
bool isConsoleDevice(dev_t device, std::span<const dev_t> kernelConsoles) {
    constexpr unsigned int auxiliaryTtys = 5, virtualConsoles = 4, firstSerialMinor = 64;
    if (major(device) == auxiliaryTtys) return true;
    if (major(device) == virtualConsoles && minor(device) < firstSerialMinor) return true;
    return std::ranges::find(kernelConsoles, device) != kernelConsoles.end();
}

}  // namespace

consoleListFn replaceConsoleList(consoleListFn list) {
    std::lock_guard lock(consolesMu);
    std::swap(currentConsoleList(), list);
    return list;
}

result<> judgeTerminal(const struct stat& st, std::span<const dev_t> kernelConsoles) {
    if (!S_ISCHR(st.st_mode) || !isTerminalDevice(st.st_rdev)) return fail(notAPortMessage);
    if (isConsoleDevice(st.st_rdev, kernelConsoles)) return fail(consolePortMessage);
    return {};
}

// ---- an open port ----

struct serialPort::state {
    std::string path;  // the name as opened, looked at again on a silent line
    int fd = -1;
    int wake = -1;  // an eventfd raised by close() or the context's end, for writes and short reads
    context cancel;
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    std::mutex io;  // held by a read or a write; close() waits for it
    // Writes need the descriptor non-blocking and the driver's timed reads
    // need it blocking; it is switched only when the other kind comes, so a
    // Modbus RTU master, which only writes and reads with a wait of its own,
    // switches it once.
    bool nonBlocking = false;

    ~state() { release(); }
    // Nothing reads the eventfd back, so once raised it stays readable and a later poll on it
    // returns at once.
    void raiseWake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    void release() {
        // The callback goes first: destroying a stop_callback waits for a run of it on another
        // thread to end, so raiseWake can't write to a descriptor that is already closed. Setting
        // both descriptors to -1 makes a second release, such as the destructor's after close(),
        // do nothing.
        onCancel.reset();
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
        fd = wake = -1;
    }
};

namespace {

std::optional<speed_t> termiosSpeed(long long baud) {
    struct pair { long long baud; speed_t speed; };
    static constexpr pair speeds[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
        {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000},
        {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000}};
    for (const pair& p : speeds)
        if (p.baud == baud) return p.speed;
    return std::nullopt;
}

std::optional<tcflag_t> characterSize(long long bits) {
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return std::nullopt;
    }
}

}  // namespace

result<> setRawLine(termios& tio, const serialSpec& spec) {
    std::optional<speed_t> speed = termiosSpeed(spec.Baud);
    std::optional<tcflag_t> size = characterSize(spec.DataBits);
    if (!speed) return fail(settingsRefused(spec, error("not a baud rate this port offers")));
    if (!size) return fail(settingsRefused(spec, error("not a character size this port offers")));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= *size | CLOCAL | CREAD;
    if (spec.Parity == "odd") tio.c_cflag |= PARENB | PARODD;
    if (spec.Parity == "even") tio.c_cflag |= PARENB;
    // Parity checked exactly when the line has parity, whatever was set before.
    if (tio.c_cflag & PARENB) tio.c_iflag |= INPCK;
    else tio.c_iflag &= ~INPCK;
    if (spec.StopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // The driver's own timer paces reads: a read returns with the first
    // bytes there are, or with none after readTenths of silence.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = readTenths;
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    return {};
}

namespace {

error osError(int code) { return error(platform::osMessage(code)).withCode(code); }

error openError(int code) {
    switch (code) {
    case EBUSY:
    case EWOULDBLOCK: return error(portInUseMessage).withCode(code);
    case ENOENT:
    case ENODEV:
    case ENXIO: return error(noSuchPortMessage).withCode(code);
    case EACCES:
    case EPERM: return error(noPortPermissionMessage, errorKind::noAccess).withCode(code);
    default: return osError(code);
    }
}

// A pseudo-terminal has no UART: the kernel keeps it at 8 bits without
// parity whatever is asked, and the C library then calls the change
// refused. Its bytes pass whole, so a line with 7 bits or parity is taken
// once everything else (the speed, the parity check and its kind) took.
bool ptyTookTheRest(int fd, const termios& wanted) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || major(st.st_rdev) < 136 || major(st.st_rdev) > 143) return false;
    termios now{};
    if (::tcgetattr(fd, &now) != 0) return false;
    constexpr tcflag_t uartOnly = CSIZE | PARENB;
    return ::cfgetospeed(&now) == ::cfgetospeed(&wanted) &&
           (now.c_cflag & ~uartOnly) == (wanted.c_cflag & ~uartOnly) && now.c_iflag == wanted.c_iflag;
}

// Raw mode with the line settings, the modem lines ignored, no flow control.
result<> applyLineSettings(int fd, const serialSpec& spec) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(wrap(osError(errno), "reading port settings"));
    if (auto r = setRawLine(tio, spec); !r) return fail(std::move(r.error()));
    speed_t speed = ::cfgetospeed(&tio);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 && !(errno == EINVAL && ptyTookTheRest(fd, tio)))
        return fail(settingsRefused(spec, osError(errno)));
    // tcsetattr succeeds when any one change took; check the speed did.
    termios back{};
    if (::tcgetattr(fd, &back) == 0 && ::cfgetospeed(&back) != speed)
        return fail(settingsRefused(spec, error("the driver kept another baud rate")));
    return {};
}

result<> raiseModemLines(int fd) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail(osError(errno));
    return {};
}

// Reads wait in the driver (VTIME); writes don't wait at all and are
// bounded by poll instead. Opening is always non-blocking, so that a line
// without carrier doesn't hold it.
result<> setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail(osError(errno));
    int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return fail(osError(errno));
    return {};
}

int millisLeft(steadyClock::time_point until) {
    // Rounded up so that 0.4 ms left becomes 1 and poll doesn't spin on a zero wait before the
    // deadline. A deadline already past gives 0, as a negative time-out would make poll wait
    // without end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

bool isLostCode(int code) { return code == EIO || code == ENXIO || code == ENODEV; }

error ioError(int code) {
    if (isLostCode(code)) return portLostError(platform::osMessage(code)).withCode(code);
    return osError(code);
}

// The device the name leads to, reached without opening it: O_PATH asks no
// driver for anything, so judging it has no side effects.
result<int> lookUp(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return fail(openError(errno));
    return fd;
}

// The very device that was judged, opened for reading and writing; the name
// is not looked up again, so a link changed since then can't send the open
// elsewhere.
result<int> openJudged(int looked) {
    const std::string self = "/proc/self/fd/" + std::to_string(looked);
    int fd = ::open(self.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int code = errno;
    if (code == ENOENT && !fs::exists("/proc/self/fd"))
        return fail(error("/proc isn't mounted (mount it so that ports can be opened safely)").withCode(code));
    return fail(openError(code));
}

}  // namespace

std::string serialDevicePath(const std::string& name) {
    return name.starts_with('/') ? name : "/dev/" + name;
}

result<serialPort> serialPort::open(const std::string& path, const serialSpec& spec,
                                    const context& cancel) {
    // Only a terminal is opened read-write: a file, a folder, a pipe, a
    // disk, a console or another device in a port's place is left untouched.
    auto looked = lookUp(path);
    if (!looked) return fail(std::move(looked.error()));
    struct stat st{};
    const bool known = ::fstat(*looked, &st) == 0;
    const int statCode = errno;
    auto judged = known ? judgeTerminal(st, consolesNow()) : result<>(fail(openError(statCode)));
    auto opened = judged ? openJudged(*looked) : result<int>(fail(std::move(judged.error())));
    ::close(*looked);
    if (!opened) return fail(std::move(opened.error()));
    auto s = std::make_unique<state>();
    s->path = path;
    s->cancel = cancel;
    s->fd = *opened;
    // Another program that opens the port for itself takes a lock like this.
    if (::flock(s->fd, LOCK_EX | LOCK_NB) != 0) return fail(openError(errno));
    if (::ioctl(s->fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail(openError(errno));
    if (auto r = applyLineSettings(s->fd, spec); !r) return fail(std::move(r.error()));
    if (auto r = raiseModemLines(s->fd); !r) return fail(std::move(r.error()));
    if (auto r = setBlocking(s->fd, true); !r) return fail(std::move(r.error()));
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return fail(osError(errno));
    state* raw = s.get();
    s->onCancel.emplace(cancel.token(), std::function<void()>([raw] { raw->raiseWake(); }));
    return serialPort(std::move(s));
}

serialPort::serialPort(std::unique_ptr<state> s) : s_(std::move(s)) {}
// Defaulted here, where `state` is a complete type, as unique_ptr needs to destroy it. A
// moved-from port has no state and acts as a closed one.
serialPort::serialPort(serialPort&& other) noexcept = default;
serialPort& serialPort::operator=(serialPort&& other) noexcept = default;
serialPort::~serialPort() = default;

bool serialPort::isOpen() const { return s_ && s_->fd >= 0; }
std::intptr_t serialPort::nativeHandle() const { return s_ ? s_->fd : -1; }

namespace {

error closedPortError() { return error("the port is closed", errorKind::closed); }

// A hung-up tty reads end of file at once and for ever, which a read alone
// can't tell from the silence its timer ends.
bool hungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// One read of the descriptor: its bytes, none when interrupted or nothing
// came, or why the line is gone.
result<size_t> readWhatIsThere(int fd, std::span<std::uint8_t> into) {
    ssize_t got = ::read(fd, into.data(), into.size());
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return size_t(0);
    if (got < 0) return fail(ioError(errno));
    if (hungUp(fd)) return fail(portLostError("the line hung up"));
    return size_t(0);
}

}  // namespace

result<size_t> serialPort::read(std::span<std::uint8_t> into) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->fd < 0) return fail(closedPortError());
    // One read in the driver: it returns as soon as bytes are there, so the
    // task wakes once for each arrival, and after readTenths on a silent
    // line, so a stop or a close is seen within that bound.
    if (s_->cancel.done()) return fail(cancelledError());
    if (s_->nonBlocking) {
        if (auto r = setBlocking(s_->fd, true); !r) return fail(std::move(r.error()));
        s_->nonBlocking = false;
    }
    return readWhatIsThere(s_->fd, into);
}

// Waits in poll instead of the driver's tenths of a second, so that a wait
// of a few hundred microseconds is one; a close or the context's end raises
// the wake descriptor and ends it.
result<size_t> serialPort::readWithin(std::span<std::uint8_t> into,
                                      std::chrono::microseconds wait) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->fd < 0) return fail(closedPortError());
    if (s_->cancel.done()) return fail(cancelledError());
    pollfd fds[2] = {{s_->fd, POLLIN, 0}, {s_->wake, POLLIN, 0}};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((wait - seconds).count() * 1000)};
    int ready = ::ppoll(fds, 2, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) return size_t(0);
    if (ready < 0) return fail(osError(errno));
    if (ready == 0) return size_t(0);
    if (fds[1].revents) return fail(s_->cancel.done() ? cancelledError() : closedPortError());
    if (!(fds[0].revents & POLLIN) && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
        return fail(portLostError("the line hung up"));
    // Bytes are there, so the driver's read returns with them at once.
    return readWhatIsThere(s_->fd, into);
}

namespace {

// Writes what the line takes until `until`, waiting for room with poll, so
// that a stuck line or a close (the wake descriptor) ends it.
result<size_t> writeWithin(int fd, int wake, const context& cancel,
                           std::span<const std::uint8_t> bytes, steadyClock::time_point until) {
    size_t n = 0;
    while (n < bytes.size()) {
        if (cancel.done()) return fail(cancelledError());
        ssize_t put = ::write(fd, bytes.data() + n, bytes.size() - n);
        if (put > 0) {
            n += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) return fail(ioError(errno));
        int left = millisLeft(until);
        if (left == 0) break;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, left);
        if (ready < 0 && errno != EINTR) return fail(osError(errno));
        if (ready > 0 && fds[1].revents) {
            if (cancel.done()) return fail(cancelledError());
            return fail(closedPortError());
        }
        if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)))
            return fail(portLostError("the line hung up"));
    }
    if (n == 0 && !bytes.empty()) return fail(timedOut());
    return n;
}

}  // namespace

result<size_t> serialPort::write(std::span<const std::uint8_t> bytes) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->fd < 0) return fail(closedPortError());
    if (!s_->nonBlocking) {
        if (auto r = setBlocking(s_->fd, false); !r) return fail(std::move(r.error()));
        s_->nonBlocking = true;
    }
    return writeWithin(s_->fd, s_->wake, s_->cancel, bytes, steadyClock::now() + 1s);
}

result<> serialPort::stillThere() {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->fd < 0) return fail(closedPortError());
    struct stat named{}, held{};
    if (::stat(s_->path.c_str(), &named) != 0) {
        const int code = errno;
        return fail(portLostError("its name leads nowhere now").withCode(code));
    }
    if (::fstat(s_->fd, &held) != 0) return fail(ioError(errno));
    // A converter moved to another socket: its link now leads to another device.
    if (named.st_rdev != held.st_rdev || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
        return fail(portLostError("its name now leads to another device"));
    return {};
}

result<> serialPort::setLine(const serialSpec& spec) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->fd < 0) return fail(closedPortError());
    if (auto r = applyLineSettings(s_->fd, spec); !r) return fail(std::move(r.error()));
    if (::tcflush(s_->fd, TCIFLUSH) != 0) return fail(ioError(errno));
    return {};
}

result<> serialPort::close() {
    if (!s_) return {};
    // The wake comes before the lock; the other way round, close() would sit out the rest of a
    // read's 200 ms or a write's 1 s.
    if (s_->wake >= 0) s_->raiseWake();
    std::lock_guard lock(s_->io);  // a waiting read or write ends first
    // The state itself stays, since its mutex is held here and another call may be waiting for it;
    // that call then finds fd at -1 and reports a closed port.
    s_->release();
    return {};
}

}  // namespace kelvarn
