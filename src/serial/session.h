// The serial reader of a scale's poller: opens the scale's port (or connects
// to the serial server that carries its line), holds a session on it (the
// request at the poll interval, bytes cut into lines, each line parsed into
// a reading), says in plain words when nothing arrives or nothing looks like
// a weight, and reopens with a growing pause after a failure, until the
// poller is stopped.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "scales/reader.h"
#include "scales/reading.h"
#include "scales/scale.h"
#include "scales/stability.h"
#include "serial/framing.h"
#include "serial/parser.h"
#include "serial/port.h"

namespace kelvarn {

class scalePoller;

class serialReader final : public scaleReader {
public:
    // `def` already has the poller's defaults (withPollerDefaults).
    explicit serialReader(const scaleDef& def);

    // The task body: sessions on the port until `stop`, the port closed last.
    void run(scalePoller& poller, const context& stop) override;

private:
    struct session;

    // The port, or the connection to the serial server; the error says which.
    result<std::unique_ptr<serialStream>> openLine(const serialSpec& spec);

    // Reads the open port until `stop` (no error) or a failure; never closes it.
    result<> serialSession(serialStream& port, const serialParser& parser,
                           steadyClock::duration requestEvery, const serialSpec& spec);
    result<> sendRequestIfDue(serialStream& port, session& s, steadyClock::duration every);
    // Cuts the bytes that arrived at `arrived` into lines, each kept among
    // the recent lines and parsed.
    void takeBytes(session& s, const serialParser& parser, std::string_view bytes,
                   steadyClock::time_point arrived);
    result<> diagnoseIfQuiet(serialStream& port, session& s, steadyClock::time_point now);
    // "lost PORT: cause (advice)", of a port that went away.
    error lostPort(error cause) const;
    void setSerialReading(const serialReading& got, steadyClock::time_point arrived);
    // Publishes a reading without a weight; every failure forgets the
    // stability history.
    void publishProblem(std::string message);
    // A failure of the port: published, and logged unless it was the text
    // logged last.
    void reportFailure(const std::string& message);

    scaleDef def_;
    stability stab_;
    scalePoller* poller_ = nullptr;  // set by run, for its duration
    context stop_;
    bool overTcp_;       // the line comes through a serial server
    std::string where_;  // the port's name or the server's host:port, in messages
    std::string lastLogged_;  // lives as long as the task, never cleared
    // The port and the recent lines, kept across reopens; copied into the
    // poller with each reading, which makes the raw map only when asked.
    serialRaw raw_;
};

}  // namespace kelvarn
