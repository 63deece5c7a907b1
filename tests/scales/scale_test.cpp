/*
 * Checks how a scale definition is read from JSON, written back and put to use. Whole structs are
 * often compared through their encodeJson() text, so one string comparison covers each written
 * field and a mismatch prints readably. Decoding takes nothing from a document with a wrong JSON
 * type, but keeps a value of the right type that is out of range. Ranges are judged later, by the
 * methods that use the values: active(), readBit() and withOffset().
 */
#include "scales/scale.h"

#include <limits>

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a failed decode the test
// therefore goes on with the definition as decodeJson() left it, and the reason shows in the log.
scaleDef decoded(std::string_view text) {
    scaleDef def;
    auto r = decodeJson(text, def);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return def;
}

// ---- reading and writing ----

TEST(ScaleDef, ReadsEveryBlockLenientlyAndTellsAbsentBitsFromZero) {
    // Leniency shows in the keys: "ID" and "Unit_Id" match in another letter case, and the unknown
    // "extra" object is skipped. The null for "zero_bit" and "serial" must read the same as a
    // missing key.
    scaleDef def = decoded(R"({
        "ID": "s-1", "name": "Bridge", "host": "fe80::1", "port": 1502, "Unit_Id": 7,
        "extra": {"ignored": true},
        "config": {
            "weight": {"fn": 4, "address": 100, "type": "Float32", "word_order": "low_first",
                       "decimals": 2, "unit": "t", "factor": 0.5, "byte_swap": true,
                       "max_kg": 60000, "zero_band_kg": 0.5, "round_kg": 20},
            "status": {"address": 110, "stable_bit": 0, "stable_when": 0, "zero_bit": null,
                       "negative_bit": 15},
            "stability": {"window_ms": 900, "tolerance_kg": 0.25},
            "poll_ms": 500,
            "scan": {"fn": 3, "address": 200, "count": 10},
            "address_offset": -1,
            "serial": null
        },
        "connection": "serial", "serial_port": "COM3"
    })");
    EXPECT_EQ(def.ID, "s-1");
    EXPECT_EQ(def.Host, "fe80::1");
    EXPECT_EQ(def.UnitID, 7);
    const scaleConfig& c = def.Config;
    EXPECT_EQ(c.Weight.Fn, 4);
    EXPECT_EQ(c.Weight.Type, "Float32");  // kept as configured
    EXPECT_EQ(c.Weight.WordOrder, "low_first");
    EXPECT_TRUE(c.Weight.ByteSwap);
    EXPECT_EQ(c.Weight.RoundKg, 20);
    ASSERT_TRUE(c.Status);
    // The status block gives no "fn", so the field keeps its default of 0 and the block still
    // decodes.
    EXPECT_EQ(c.Status->Fn, 0);
    // An empty optional never equals 0, so this proves both that the bit was present and that it
    // is bit 0. Storing absence as 0 would make an unset bit read as bit 0 of the word.
    EXPECT_EQ(c.Status->StableBit, 0);
    EXPECT_EQ(c.Status->StableWhen, 0);
    // Two ways to be absent: "zero_bit" is an explicit null, while "overload_bit" isn't in the
    // document at all.
    EXPECT_FALSE(c.Status->ZeroBit);
    EXPECT_FALSE(c.Status->OverloadBit);
    EXPECT_EQ(c.Status->NegativeBit, 15);
    EXPECT_FALSE(c.Status->ValidWhen);
    EXPECT_EQ(c.Stability.WindowMs, 900);
    EXPECT_EQ(c.Stability.ToleranceKg, 0.25);
    // RawBlock is filled from the "scan" key. The ASSERT stops the test before the next line
    // dereferences an empty optional.
    ASSERT_TRUE(c.RawBlock);
    EXPECT_EQ(c.RawBlock->Count, 10);
    EXPECT_EQ(c.AddressOffset, -1);
    EXPECT_FALSE(c.Serial);
    // The connection text alone decides the kind: a host and port are set here too and don't turn
    // it into a network scale.
    EXPECT_EQ(def.kind(), scaleKind::serialLines);
    EXPECT_EQ(def.SerialPort, "COM3");
}

TEST(ScaleDef, WritesEveryFieldInOrderBlocksAsNullSerialPartsOmitted) {
    // In a default definition the absent status and scan blocks are written as null, while the
    // serial block, the connection and the serial port are left out altogether. The exact text
    // also pins the order of the fields.
    EXPECT_EQ(encodeJson(scaleDef{}),
              R"({"id":"","name":"","host":"","port":0,"unit_id":0,"config":{)"
              R"("weight":{"fn":0,"address":0,"type":"","word_order":"","decimals":0,"unit":"",)"
              R"("factor":0,"byte_swap":false,"max_kg":0,"zero_band_kg":0,"round_kg":0},)"
              R"("status":null,"stability":{"window_ms":0,"tolerance_kg":0},"poll_ms":0,)"
              R"("scan":null,"address_offset":0}})");

    scaleDef def;
    def.ID = "s<1>";
    // StableBit is set to 0 and its neighbours stay empty, so the text must show 0 and null side
    // by side.
    def.Config.Status = statusSpec{.Fn = 3, .Address = 5, .StableBit = 0};
    def.Config.RawBlock = rawBlockSpec{.Count = 61};
    def.Config.Serial = serialSpec{.Baud = 9600, .Request = "P\r\n"};
    def.Connection = "serial";
    def.SerialPort = "COM3";
    std::string text = encodeJson(def);
    EXPECT_NE(text.find(R"("id":"s\u003c1\u003e")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":{"fn":3,"address":5,"stable_bit":0,"stable_when":null,)"
                        R"("zero_bit":null,"overload_bit":null,"negative_bit":null,"valid_bit":null,)"
                        R"("valid_when":null})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("scan":{"fn":0,"address":0,"count":61})"), std::string::npos) << text;
    // Once the serial block exists, its unset fields are written as 0 or empty text instead of
    // being left out. The line end in the request must appear escaped, since JSON text can't hold
    // raw control characters.
    EXPECT_NE(text.find(R"("address_offset":0,"serial":{"baud":9600,"data_bits":0,"parity":"",)"
                        R"("stop_bits":0,"request":"P\r\n","pattern":"",)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(R"(,"connection":"serial","serial_port":"COM3"})")) << text;

    // Reading the text and writing it again must give the same bytes, so the escapes, the nulls
    // and the omitted parts survive a round trip.
    scaleDef back;
    ASSERT_TRUE(decodeJson(text, back));
    EXPECT_EQ(encodeJson(back), text);
}

TEST(ScaleDef, WrongJsonTypeFailsTheWholeDefinition) {
    struct failCase {
        std::string doc;
        std::string message;
    };
    // Each message gives the path of keys from the root, joined by dots, then the type wanted and
    // the type found. For example, "decimals" inside "weight" inside "config" is named
    // "config.weight.decimals".
    const failCase cases[] = {
        {R"({"id":"b","port":"502"})", R"("port" should be a whole number, not text)"},
        {R"({"id":"b","unit_id":1.5})", R"("unit_id" should be a whole number, not a number with a fraction)"},
        {R"({"id":"b","config":{"weight":{"decimals":"2"}}})",
         R"("config.weight.decimals" should be a whole number, not text)"},
        {R"({"id":"b","config":{"weight":{"byte_swap":1}}})",
         R"("config.weight.byte_swap" should be true or false, not a number)"},
        {R"({"id":"b","config":{"weight":{"max_kg":"60000"}}})",
         R"("config.weight.max_kg" should be a number, not text)"},
        {R"({"id":"b","config":{"status":{"stable_bit":"0"}}})",
         R"("config.status.stable_bit" should be a whole number, not text)"},
        {R"({"id":"b","config":{"scan":[1,2]}})", R"("config.scan" should be an object, not a list)"},
        {R"({"id":"b","config":{"stability":{"window_ms":1200.5}}})",
         R"("config.stability.window_ms" should be a whole number, not a number with a fraction)"},
        {R"({"id":"b","connection":true})", R"("connection" should be text, not true/false)"},
        // The largest JSON numbers: a duration beyond 64 bits is refused.
        {R"({"id":"b","config":{"poll_ms":1.7976931348623157e308}})",
         R"("config.poll_ms" should be a whole number from -9223372036854775808 to 9223372036854775807, not 1.7976931348623157e+308)"},
        {R"({"id":"b","config":{"stability":{"window_ms":1.7976931348623157e308}}})",
         R"("config.stability.window_ms" should be a whole number from -9223372036854775808 to 9223372036854775807, not 1.7976931348623157e+308)"},
    };
    for (const auto& c : cases) {
        scaleDef def;
        // The documents put "id":"b" before the wrong value, so a decoder that wrote straight into
        // the definition would leave "b" here. Keeping "a" shows that a failed read leaves the
        // caller's definition as it was.
        def.ID = "a";
        auto r = decodeJson(c.doc, def);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(def.ID, "a") << "nothing of a failed document is taken";
    }
}

TEST(ScaleDef, InvalidValuesDecodeForTheirUsersToReport) {
    // These values have the right JSON type but break a rule elsewhere: 16 isn't a bit of a 16-bit
    // word and "lbs" isn't a known unit. Decoding must still succeed and keep them unchanged, so
    // that a later message can quote what was configured.
    scaleDef def = decoded(
        R"({"config":{"weight":{"fn":6,"type":"int","unit":"lbs","decimals":-3},)"
        R"("status":{"stable_bit":16,"valid_bit":-1},"scan":{"count":61},"poll_ms":-5}})");
    EXPECT_EQ(def.Config.Weight.Fn, 6);
    EXPECT_EQ(def.Config.Weight.Type, "int");
    EXPECT_EQ(def.Config.Weight.Unit, "lbs");
    EXPECT_EQ(def.Config.Status->StableBit, 16);
    EXPECT_EQ(def.Config.PollMs, -5);
    EXPECT_EQ(def.Config.RawBlock->Count, 61);
    // A count of 61 is kept as it came, but lies just past the upper limit of 60, so the block
    // counts as switched off.
    EXPECT_FALSE(def.Config.RawBlock->active());
}

// ---- small rules ----

TEST(ScaleDef, TheConnectionNamesItsKindExactlyAndAnythingElseIsModbusTcp) {
    // Only the four exact lower-case names select another kind. A different letter case or a
    // leading space falls back to Modbus TCP without an error, just as empty text does.
    const std::pair<const char*, scaleKind> cases[] = {
        {"serial", scaleKind::serialLines},
        {"modbus_rtu", scaleKind::modbusRtu},
        {"modbus_rtu_tcp", scaleKind::modbusRtuOverTcp},
        {"serial_tcp", scaleKind::serialLinesOverTcp},
        {"", scaleKind::modbusTcp},
        {"Serial", scaleKind::modbusTcp},
        {" serial", scaleKind::modbusTcp},
        {"MODBUS_RTU", scaleKind::modbusTcp},
        {"tcp", scaleKind::modbusTcp},
        {"modbus", scaleKind::modbusTcp},
    };
    for (auto [connection, want] : cases) {
        scaleDef def;
        def.Connection = connection;
        EXPECT_EQ(def.kind(), want) << connection;
    }
}

// One set of words for how a scale is read, where staff see it (the live
// view, status); a serial server is named by its host:port.
TEST(ScaleDef, SaysHowItIsReadInWords) {
    struct wordsCase {
        const char* connection;
        const char* host;
        std::int64_t port, unit;
        std::string words;
    } cases[] = {
        {"", "10.0.0.5", 502, 1, "Modbus TCP at 10.0.0.5:502, unit 1"},
        {"", "fe80::1", 502, 3, "Modbus TCP at [fe80::1]:502, unit 3"},
        {"serial", "10.0.0.5", 502, 1, "text lines on COM3"},
        {"modbus_rtu", "", 0, 5, "Modbus RTU on COM3, unit 5"},
        {"modbus_rtu_tcp", "10.0.0.9", 4001, 2, "Modbus RTU through 10.0.0.9:4001, unit 2"},
        {"serial_tcp", "10.0.0.7", 4001, 1, "text lines from 10.0.0.7:4001"},
    };
    for (const wordsCase& c : cases) {
        // Every row gets the same serial port, so the network rows also prove that it is left out
        // of their words. In the same way the "serial" row has a host that must not appear. An
        // IPv6 host needs brackets, or its last colon would run into the port.
        scaleDef def{.Host = c.host, .Port = c.port, .UnitID = c.unit, .Connection = c.connection,
                     .SerialPort = "COM3"};
        EXPECT_EQ(reachInWords(def), c.words) << c.connection;
    }
}

TEST(StatusSpec, ReadsABitOnlyWhenPresentAndWithin0To15) {
    struct bitCase {
        std::optional<std::int64_t> bit;
        std::uint16_t word;
        std::optional<int> want;
    };
    // Bits count from the lowest: bit 0 of 0x0001 and bit 15 of 0x8000 are both 1. The word 0xFFFE
    // has every bit but bit 0, so its answer is 0, which must stay distinct from no answer.
    // Shifting by -1 or 64 is undefined in C++, so the range has to be checked before any shift.
    const bitCase cases[] = {
        {0, 0x0001, 1},
        {0, 0xFFFE, 0},
        {15, 0x8000, 1},
        {3, 0x0008, 1},
        {std::nullopt, 0xFFFF, std::nullopt},
        {-1, 0xFFFF, std::nullopt},
        {16, 0xFFFF, std::nullopt},
        {64, 0xFFFF, std::nullopt},
    };
    // An absent bit prints as -99, a number that no row uses, so the log can't confuse it with a
    // configured bit.
    for (const auto& c : cases)
        EXPECT_EQ(statusSpec::readBit(c.bit, c.word), c.want) << c.bit.value_or(-99) << " in " << c.word;
}

TEST(ScanSpec, CountsOutside1To60SwitchTheScanOff) {
    // Both limits are inclusive: 1 and 60 leave the scan on, 0 and 61 switch it off.
    const std::pair<std::int64_t, bool> cases[] = {{0, false}, {1, true}, {60, true}, {61, false}, {-1, false}};
    for (auto [count, want] : cases) EXPECT_EQ(rawBlockSpec{.Count = count}.active(), want) << count;
}

// ---- address offset ----

struct offsetCase {
    const char* name;
    std::int64_t offset;
    std::int64_t weight;
    // Empty means the configuration has no such block, so there is nothing to shift or check.
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> scan;
    std::string error;  // empty when the shift succeeds
};

TEST(WithOffset, ShiftsEveryBlockOrNamesTheFirstOutOfRange) {
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    // Only the shifted address is judged: 65525 + 10 gives 65535 and passes, and so does -5 + 5.
    // Errors quote the address before the shift and the offset with its sign. The last row would
    // overflow a signed 64-bit sum, which is undefined, so the range check can't rely on simply
    // adding the two.
    const offsetCase cases[] = {
        {"zero offset is not checked", 0, 70000, 70000, -5, ""},
        {"into range", 10, 65525, 0, 1000, ""},
        {"down to zero", -100, 100, 100, 100, ""},
        {"weight below", -1, 0, std::nullopt, std::nullopt, "the weight address 0 with offset -1 is outside 0-65535"},
        {"weight above first", 40000, 30000, 100, std::nullopt,
         "the weight address 30000 with offset +40000 is outside 0-65535"},
        {"status above", 10, 100, 65530, 0, "the status address 65530 with offset +10 is outside 0-65535"},
        {"scan above", 10, 100, 200, 65526, "the scan address 65526 with offset +10 is outside 0-65535"},
        {"negative address shifted into range", 5, -5, std::nullopt, std::nullopt, ""},
        {"sum past 64 bits", 1, i64max, std::nullopt, std::nullopt,
         "the weight address 9223372036854775807 with offset +1 is outside 0-65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scaleConfig in;
        in.AddressOffset = c.offset;
        in.Weight = regSpec{.Fn = 4, .Address = c.weight, .Type = "int16"};
        if (c.status) in.Status = statusSpec{.Fn = 3, .Address = *c.status, .ZeroBit = 2};
        if (c.scan) in.RawBlock = rawBlockSpec{.Fn = 0, .Address = *c.scan, .Count = 4};
        // The text taken before the call serves twice: to show that the input stayed the same, and
        // as the expected result for a zero offset.
        const std::string before = encodeJson(in);

        auto out = in.withOffset();
        EXPECT_EQ(encodeJson(in), before) << "the input is never changed";
        if (!c.error.empty()) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(out) << out.error().message();
        // With offset 0 even 70000 and -5 come back untouched, because there is no shift to check.
        if (c.offset == 0) {
            EXPECT_EQ(encodeJson(*out), before);
            continue;
        }
        // The expected result is built by hand, with the offset cleared and added to each block
        // that exists. The additions can't overflow, as the rows with an error have already left
        // the loop.
        scaleConfig want = in;
        want.AddressOffset = 0;
        want.Weight.Address += c.offset;
        if (want.Status) want.Status->Address += c.offset;
        if (want.RawBlock) want.RawBlock->Address += c.offset;
        EXPECT_EQ(encodeJson(*out), encodeJson(want));
        // This holds because the result carries offset 0. If the old offset stayed in it, a second
        // call would move each address twice.
        EXPECT_EQ(encodeJson(*out->withOffset()), encodeJson(*out)) << "shifting again changes nothing";
    }
}

// ---- sameness ----

TEST(SameDef, EveryFieldTakesPart) {
    // The base needs a status block with a stable bit, since two of the changes below reach into
    // it. It has no scan or serial block, so adding an empty one is a real change.
    scaleDef base = decoded(R"({"id":"a","name":"Bridge","host":"10.0.0.5","port":502,"unit_id":1,)"
                            R"("config":{"weight":{"fn":3,"type":"int32"},"poll_ms":250,)"
                            R"("stability":{"window_ms":1200},"status":{"fn":3,"stable_bit":0}}})");
    EXPECT_TRUE(sameDef(base, base));
    EXPECT_TRUE(sameDef(base, decoded(encodeJson(base))));

    struct change {
        const char* name;
        // A lambda that captures nothing converts to a plain function pointer, so the table needs
        // no std::function.
        void (*apply)(scaleDef&);
    };
    // Several changes keep the meaning close but still count: "Serial" is read as Modbus TCP like
    // the empty text, and a tolerance of 1e-9 differs from 0 because there is no allowance for
    // rounding.
    const change changes[] = {
        {"name", [](scaleDef& d) { d.Name = "Bridge 2"; }},
        {"port", [](scaleDef& d) { d.Port = 503; }},
        {"connection case", [](scaleDef& d) { d.Connection = "Serial"; }},
        {"serial port", [](scaleDef& d) { d.SerialPort = "COM1"; }},
        {"poll interval left at 0", [](scaleDef& d) { d.Config.PollMs = 0; }},
        {"status bit 0 against absent", [](scaleDef& d) { d.Config.Status->StableBit.reset(); }},
        {"status block removed", [](scaleDef& d) { d.Config.Status.reset(); }},
        {"empty scan block", [](scaleDef& d) { d.Config.RawBlock = rawBlockSpec{}; }},
        {"empty serial block", [](scaleDef& d) { d.Config.Serial = serialSpec{}; }},
        {"tolerance", [](scaleDef& d) { d.Config.Stability.ToleranceKg = 1e-9; }},
    };
    for (const auto& c : changes) {
        scaleDef other = base;
        c.apply(other);
        // Asked both ways round, so a comparison that looks only at the blocks present on one side
        // would fail.
        EXPECT_FALSE(sameDef(base, other)) << c.name;
        EXPECT_FALSE(sameDef(other, base)) << c.name;
    }

    scaleDef bare, emptyBlocks;
    emptyBlocks.Config.Status = statusSpec{};
    EXPECT_FALSE(sameDef(bare, emptyBlocks)) << "an absent block equals only an absent block";
}

}  // namespace
}  // namespace kelvarn
