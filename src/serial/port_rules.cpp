/*
 * Turns port names, driver names and line settings into answers by computation alone, without
 * touching a device. On Windows, the listing passes each kernel device name to
 * converterDescription and then orders the result with sortByComNumber. Opening a port there
 * checks the path with isComDevicePath first, and later copies the values from dcbSettingsFor into
 * the real DCB. The functions share no mutable state, so they need no order of calls among
 * themselves.
 */
#include "serial/port_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <tuple>

#include "base/text.h"

namespace kelvarn {

namespace {

// Fragments of the names that USB-to-serial converters' drivers give.
constexpr std::array<std::string_view, 7> converterFragments = {
    "usb", "vcp", "silab", "prolific", "ch34", "ftdi", "slab"};

}  // namespace

error settingsRefused(const serialSpec& spec, error cause) {
    // The text is formatted before cause is moved into wrapAs; the other way round, message()
    // would read a moved-from error.
    std::string message = fmt::format("the port doesn't accept {} baud, {} data bits, {} parity: {}",
                                      spec.Baud, spec.DataBits, spec.Parity, cause.message());
    return wrapAs(std::move(cause), std::move(message));
}

error portLostError(std::string cause) { return error(std::move(cause), errorKind::portLost); }

error lostPortError(const std::string& port, error cause) {
    std::string message = fmt::format("lost {}: {} (is the USB converter still plugged in?)", port,
                                      cause.message());
    return wrapAs(std::move(cause), std::move(message), errorKind::portLost);
}

bool isComDevicePath(std::string_view path) {
    constexpr std::string_view devices = "\\\\.\\";
    if (!path.starts_with(devices)) return false;
    std::string_view name = path.substr(devices.size());
    // At least four characters means COM plus one digit, so number is never empty when front() is
    // called below.
    if (name.size() < 4 || !equalFoldAscii(name.substr(0, 3), "COM")) return false;
    std::string_view number = name.substr(3);
    // Windows numbers its ports from 1 to a few thousand at most.
    if (number.size() > 4 || number.front() == '0') return false;
    return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

std::string converterDescription(std::string_view text) {
    // The fragments are lower case, so the text is folded first: "\Device\Silabser0" matches
    // through "silab".
    std::string lower = lowerAscii(text);
    for (std::string_view fragment : converterFragments)
        if (lower.find(fragment) != std::string::npos) return usbConverterDescription;
    return {};
}

long long comNumber(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view rest = upper;
    if (rest.starts_with("COM")) rest.remove_prefix(3);
    // A leading plus is part of a signed decimal number, as the parse allows.
    if (rest.starts_with('+') && rest.size() > 1 && rest[1] != '-') rest.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole rest must be digits: "COM3A" stops at the A and "COM" alone has nothing to parse,
    // so both get noComNumber, as does a number too large for long long.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return noComNumber;
    return n;
}

void sortByComNumber(std::vector<serialPortInfo>& ports) {
    std::ranges::sort(ports, {}, [](const serialPortInfo& p) { return comNumber(p.Name); });
}

deviceNameParts splitDeviceName(std::string_view name) {
    size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    deviceNameParts parts{std::string(name.substr(0, digits)), -1};
    std::string_view number = name.substr(digits);
    if (!number.empty()) {
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parts.number);
        // On overflow from_chars leaves its target alone, so the number stays -1, though the
        // family has already lost its digits.
        if (ec != std::errc()) parts.number = -1;
    }
    return parts;
}

void sortByFamilyAndNumber(std::vector<serialPortInfo>& ports) {
    std::ranges::sort(ports, [](const serialPortInfo& a, const serialPortInfo& b) {
        deviceNameParts pa = splitDeviceName(a.Name), pb = splitDeviceName(b.Name);
        // The full name settles ties: ttyS2 and ttyS02 share family and number, yet still sort in
        // a fixed order.
        return std::tie(pa.family, pa.number, a.Name) < std::tie(pb.family, pb.number, b.Name);
    });
}

dcbLineSettings dcbSettingsFor(const serialSpec& spec) {
    constexpr std::uint32_t binary = 0x1, parityCheck = 0x2;
    constexpr std::uint32_t dtrEnable = 0x1 << 4, rtsEnable = 0x1 << 12;
    dcbLineSettings s;
    s.BaudRate = static_cast<std::uint32_t>(spec.Baud);
    s.ByteSize = static_cast<std::uint8_t>(spec.DataBits);
    s.Parity = spec.Parity == "odd" ? oddParity : spec.Parity == "even" ? evenParity : noParity;
    s.StopBits = spec.StopBits == 2 ? twoStopBits : oneStopBit;
    // With parity "none" the word is 0x1 + 0x10 + 0x1000 = 0x1011; "even" adds 0x2, giving 0x1013.
    s.Flags = binary | dtrEnable | rtsEnable | (spec.Parity == "none" ? 0 : parityCheck);
    return s;
}

}  // namespace kelvarn
