// Scale definitions as the back end sends them and as "scales.json" and
// profile files hold them: plain values, read leniently from JSON and
// written in field order (the field lists below are the JSON forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"

namespace kelvarn {

// Where the weight is and how to turn its words into kilograms.
struct regSpec {
    std::int64_t Fn = 0;  // 0 becomes 3 in a poller's copy
    std::int64_t Address = 0;
    std::string Type;       // "int16" ... "float32", any case; "" is "int32"
    std::string WordOrder;  // "low_first" exactly, else high word first
    std::int64_t Decimals = 0;
    std::string Unit;  // "kg", "t", "g", "lb", any case; "" is kilograms
    double Factor = 0;
    bool ByteSwap = false;
    double MaxKg = 0;
    double ZeroBandKg = 0;
    double RoundKg = 0;

    template <class F>
    void fields(F& f) {
        f("fn", Fn);
        f("address", Address);
        f("type", Type);
        f("word_order", WordOrder);
        f("decimals", Decimals);
        f("unit", Unit);
        f("factor", Factor);
        f("byte_swap", ByteSwap);
        f("max_kg", MaxKg);
        f("zero_band_kg", ZeroBandKg);
        f("round_kg", RoundKg);
    }
};

// One status register word with flag bits; a bit field that is absent is
// not read, and bit 0 is a real bit.
struct statusSpec {
    std::int64_t Fn = 0;  // 0 becomes the weight's code in a poller's copy
    std::int64_t Address = 0;
    std::optional<std::int64_t> StableBit;
    std::optional<std::int64_t> StableWhen;  // absent means 1
    std::optional<std::int64_t> ZeroBit;
    std::optional<std::int64_t> OverloadBit;
    std::optional<std::int64_t> NegativeBit;
    std::optional<std::int64_t> ValidBit;
    std::optional<std::int64_t> ValidWhen;  // absent means 1

    // The bit's value (0 or 1) in word; none when the bit is absent or
    // outside 0-15, so the flag is not read.
    static std::optional<int> readBit(const std::optional<std::int64_t>& bit, std::uint16_t word);

    template <class F>
    void fields(F& f) {
        f("fn", Fn);
        f("address", Address);
        f("stable_bit", StableBit);
        f("stable_when", StableWhen);
        f("zero_bit", ZeroBit);
        f("overload_bit", OverloadBit);
        f("negative_bit", NegativeBit);
        f("valid_bit", ValidBit);
        f("valid_when", ValidWhen);
    }
};

// An extra block of raw registers reported beside the weight.
struct rawBlockSpec {
    std::int64_t Fn = 0;  // 0: read with the weight's code, reported as 0
    std::int64_t Address = 0;
    std::int64_t Count = 0;

    static constexpr std::int64_t maxCount = 60;
    // A count outside 1-60 switches the scan off; that is not an error.
    bool active() const { return Count >= 1 && Count <= maxCount; }

    template <class F>
    void fields(F& f) {
        f("fn", Fn);
        f("address", Address);
        f("count", Count);
    }
};

// Line settings and text patterns of a serial scale; empty fields take the
// serial defaults where the line is opened.
struct serialSpec {
    std::int64_t Baud = 0;
    std::int64_t DataBits = 0;
    std::string Parity;
    std::int64_t StopBits = 0;
    std::string Request;
    std::string Pattern;
    std::string StablePattern;
    std::string MotionPattern;
    std::string OverloadPattern;

    template <class F>
    void fields(F& f) {
        f("baud", Baud);
        f("data_bits", DataBits);
        f("parity", Parity);
        f("stop_bits", StopBits);
        f("request", Request);
        f("pattern", Pattern);
        f("stable_pattern", StablePattern);
        f("motion_pattern", MotionPattern);
        f("overload_pattern", OverloadPattern);
    }
};

// How to read one indicator; also the body of a scale profile.
struct scaleConfig {
    // The software stability judgement's window and tolerance.
    struct stabilityBlock {
        std::int64_t WindowMs = 0;  // 0 or less becomes 1200 in a poller's copy
        double ToleranceKg = 0;

        template <class F>
        void fields(F& f) {
            f("window_ms", WindowMs);
            f("tolerance_kg", ToleranceKg);
        }
    };

    regSpec Weight;
    std::optional<statusSpec> Status;
    stabilityBlock Stability;
    std::int64_t PollMs = 0;  // 0 becomes 250, below 100 becomes 100 in a poller's copy
    std::optional<rawBlockSpec> RawBlock;
    std::int64_t AddressOffset = 0;
    std::optional<serialSpec> Serial;

    // The configuration with the offset added to the weight, status and scan
    // addresses (in that order, the first one out of range failing) and an
    // offset of 0; unchanged, and unchecked, when the offset is 0.
    result<scaleConfig> withOffset() const;

    template <class F>
    void fields(F& f) {
        f("weight", Weight);
        f("status", Status);
        f("stability", Stability);
        f("poll_ms", PollMs);
        f("scan", RawBlock);
        f("address_offset", AddressOffset);
        f("serial", Serial, omitEmpty);
    }
};

// How a scale is reached, chosen by its `connection` text (letter case
// matters); any text not named here, the empty one too, is Modbus TCP.
enum class scaleKind {
    modbusTcp,           // ""
    serialLines,         // "serial": text lines on a local port
    modbusRtu,           // "modbus_rtu": Modbus RTU on a local port
    modbusRtuOverTcp,    // "modbus_rtu_tcp": RTU frames through a serial server
    serialLinesOverTcp,  // "serial_tcp": text lines through a serial server
};

// True for the kinds that read an indicator's text lines.
bool readsTextLines(scaleKind kind);
// True for the kinds read on a port of this PC (serial_port), not at host:port.
bool onLocalPort(scaleKind kind);
// True for the kinds that reach the indicator through a serial server.
bool throughSerialServer(scaleKind kind);

// One configured scale.
struct scaleDef {
    std::string ID;
    std::string Name;
    std::string Host;
    std::int64_t Port = 0;
    std::int64_t UnitID = 0;
    scaleConfig Config;
    std::string Connection;  // see scaleKind
    std::string SerialPort;

    // The one reading of Connection: every choice by kind asks this.
    scaleKind kind() const;

    template <class F>
    void fields(F& f) {
        f("id", ID);
        f("name", Name);
        f("host", Host);
        f("port", Port);
        f("unit_id", UnitID);
        f("config", Config);
        f("connection", Connection, omitEmpty);
        f("serial_port", SerialPort, omitEmpty);
    }
};

// Where the indicator is reached: the local port's name as configured, or
// host:port ("[fe80::1]:502" for an IPv6 literal).
std::string whereReached(const scaleDef& def);
// How the scale is read, in words for staff: "Modbus TCP at 10.0.0.5:502,
// unit 1", "text lines on COM3", "Modbus RTU on COM3, unit 5", "Modbus RTU
// through 10.0.0.9:4001, unit 2", "text lines from 10.0.0.7:4001".
std::string reachInWords(const scaleDef& def);

// True when both definitions encode to the same JSON bytes, so every field
// takes part and an absent block equals only an absent block.
bool sameDef(const scaleDef& a, const scaleDef& b);

}  // namespace kelvarn
