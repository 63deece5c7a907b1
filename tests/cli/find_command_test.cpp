// The find command's report, printed from a search result made by hand.
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/find_command.h"

namespace kelvarn {
namespace {

// Ends a report that has at least one device; an empty search prints advice instead.
const std::string closing =
    "\nCompare each weight with the indicator's display: the profile that shows the same weight "
    "is the right one. You can also do this in Kelvarn under Settings, Scales, Find scales.\n";
// Stands in for the candidate lines when no candidate scores above zero.
const std::string noneLine =
    "   none of the profiles can read it: ask for its register map, or use the test command\n";

// A weight of std::nullopt means the profile couldn't read the device, and is printed as "?".
candidate scored(std::string name, std::int64_t score, std::optional<double> kg = 850) {
    return {.Key = name, .Name = name, .Score = score, .WeightKg = kg};
}

foundDevice device(std::vector<candidate> candidates) {
    return {.IP = "10.4.0.7", .Port = 502, .UnitID = 1, .Candidates = std::move(candidates)};
}

// The line of a candidate: its name padded to 50 characters.
std::string line(const std::string& name, const std::string& reads) {
    // The size is in bytes and the subtraction is unsigned, so a name must be ASCII and at most 50
    // long; at 51 the count would wrap round to a huge number. The cases with a longer or a
    // non-ASCII name therefore spell out their line by hand.
    return "   " + name + std::string(50 - name.size(), ' ') + " reads " + reads + "\n";
}

struct reportCase {
    // Also the source of the generated test name, so it must stay unique once its punctuation and
    // spaces have become underscores.
    const char* what;
    foundDevice device;
    std::string expected;  // the device's lines
};

// GoogleTest finds this by the argument's type and prints the label instead of the struct's raw
// bytes.
void PrintTo(const reportCase& c, std::ostream* os) { *os << c.what; }

// The parameterised tests register under "Cases/FindReport", which keeps them apart from the plain
// FindReport tests further down.
class FindReport : public testing::TestWithParam<reportCase> {};

TEST_P(FindReport, printsTheDeviceLineAndItsCandidates) {
    const reportCase& c = GetParam();
    // The opening blank line and the closing text are the same for every case, so a case holds
    // just what stands between them.
    EXPECT_EQ(searchReport({.Devices = {c.device}}), "\n" + c.expected + closing);
}

foundDevice withIdentity(std::string vendor, std::string product, std::string configured) {
    foundDevice d = device({scored("Int32 at 0", 10)});
    d.Vendor = std::move(vendor);
    d.Product = std::move(product);
    d.Configured = std::move(configured);
    // Differs from the 1 that device() sets, so the expected lines show that the unit printed is
    // the device's own.
    d.UnitID = 255;
    return d;
}

// Ten characters over the 50-character column: the report neither cuts it nor adds padding.
const std::string sixty(60, 'N');

INSTANTIATE_TEST_SUITE_P(
    Cases, FindReport,
    testing::Values(
        reportCase{"vendor only: the joining space trimmed",
                   withIdentity("Acme", "", ""),
                   "10.4.0.7 port 502 unit 255 (Acme)\n" + line("Int32 at 0", "850 kg")},
        reportCase{"product only", withIdentity("", "W-200", ""),
                   "10.4.0.7 port 502 unit 255 (W-200)\n" + line("Int32 at 0", "850 kg")},
        reportCase{"neither: no parentheses, the configured name",
                   withIdentity("", "", "Gate scale"),
                   "10.4.0.7 port 502 unit 255  [set up in Kelvarn as Gate scale]\n" +
                       line("Int32 at 0", "850 kg")},
        reportCase{"both, and configured",
                   withIdentity("Acme", "W-200", "Gate scale"),
                   "10.4.0.7 port 502 unit 255 (Acme W-200)  [set up in Kelvarn as Gate "
                   "scale]\n" +
                       line("Int32 at 0", "850 kg")},
        reportCase{"six candidates: the first four positive ones",
                   device({scored("A", 13), scored("B", 10), scored("C", 10), scored("D", 7),
                           scored("E", 2), scored("F", -10, std::nullopt)}),
                   "10.4.0.7 port 502 unit 1\n" + line("A", "850 kg") + line("B", "850 kg") +
                       line("C", "850 kg") + line("D", "850 kg")},
        reportCase{"identity match that couldn't read", device({scored("Named", 90, std::nullopt)}),
                   "10.4.0.7 port 502 unit 1\n" + line("Named", "?")},
        reportCase{"all at zero or below",
                   device({scored("A", 0), scored("B", -5, std::nullopt),
                           scored("C", -10, std::nullopt)}),
                   "10.4.0.7 port 502 unit 1\n" + noneLine},
        reportCase{"no candidates", device({}), "10.4.0.7 port 502 unit 1\n" + noneLine},
        reportCase{"a 60-character name printed whole", device({scored(sixty, 10)}),
                   "10.4.0.7 port 502 unit 1\n   " + sixty + " reads 850 kg\n"},
        reportCase{"the padding counts characters, not bytes",
                   device({scored("Waage \u00fc\u00e4", 10)}),
                   "10.4.0.7 port 502 unit 1\n   Waage \u00fc\u00e4" + std::string(42, ' ') +
                       " reads 850 kg\n"},
        reportCase{"a device's control characters shown escaped",
                   withIdentity("Ac\nme", "", ""),
                   "10.4.0.7 port 502 unit 255 (Ac\\x0ame)\n" + line("Int32 at 0", "850 kg")}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a test name, so "product only"
        // becomes "product_only". The cast is needed because isalnum is undefined for negative
        // char values.
        std::string name;
        for (char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(FindReport, weightsInTheShortestForm) {
    // 123456 is still written out, while 1234567 moves to exponent form and keeps all seven
    // digits. Zero and negative weights are real readings and don't turn into "?".
    const std::vector<std::pair<double, std::string>> cases = {
        {850, "850 kg"},         {0.5, "0.5 kg"},    {123456, "123456 kg"},
        {1234567, "1.234567e+06 kg"}, {0.00001, "1e-05 kg"}, {-20.25, "-20.25 kg"},
        {0, "0 kg"}};
    for (const auto& [kg, text] : cases)
        EXPECT_EQ(searchReport({.Devices = {device({scored("P", 10, kg)})}}),
                  "\n10.4.0.7 port 502 unit 1\n" + line("P", text) + closing)
            << kg;
}

TEST(FindReport, devicesFollowOneAnotherAndNothingFoundIsAdvice) {
    foundDevice other = device({scored("P", 10, 1)});
    other.IP = "scale-2.yard";
    other.Port = 1502;
    // The blank line and the closing text appear once for the whole report, with no gap between
    // devices. A host name is printed where an address would stand.
    EXPECT_EQ(searchReport({.Devices = {device({}), other}}),
              "\n10.4.0.7 port 502 unit 1\n" + noneLine + "scale-2.yard port 1502 unit 1\n" +
                  line("P", "1 kg") + closing);
    EXPECT_EQ(searchReport({}),
              "\nNo Modbus TCP indicators answered. Check each indicator has Modbus TCP "
              "switched on, is connected to the network and has an address in the range "
              "above.\n");
}

}  // namespace
}  // namespace kelvarn
