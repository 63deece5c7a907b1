// kelvarn-backend: the test back end as a program, for demos and scripts.
//   kelvarn-backend [--port N] [--pair CODE=AGENT_ID,TOKEN,YARD,SITE]... [--scales FILE.json]
// FILE.json holds {"rev": ..., "scales": [...], "profiles": [...]}, served to every token.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_backend.h"

namespace {

using namespace kelvarn::test;

constexpr const char* usage =
    "usage: kelvarn-backend [--port N] [--pair CODE=AGENT_ID,TOKEN,YARD,SITE]... [--scales FILE.json]\n";

// Splits at each comma and keeps blank parts. Empty text gives no parts at all.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    // getline reports nothing after a final comma, so the last blank part is added by hand: "a,b,"
    // gives three parts and not two.
    if (!text.empty() && text.back() == ',') parts.emplace_back();
    return parts;
}

// Yard and site may be blank, the token may not: "C=a1,t1,," has four fields and is accepted. A
// comma inside a name makes a fifth field and is refused.
bool addPairingArg(testBackend& backend, const std::string& arg) {
    // The first equals sign ends the code, so later ones belong to the fields.
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    auto fields = splitCommas(arg.substr(eq + 1));
    if (fields.size() != 4 || fields[1].empty()) return false;
    backend.addPairing(arg.substr(0, eq), {fields[0], fields[1], fields[2], fields[3], ""});
    return true;
}

bool loadScales(testBackend& backend, const std::string& path) {
    std::ifstream in(path);
    // With exceptions off, bad JSON gives a discarded value, which the object check below turns
    // down.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!in.is_open() || !doc.is_object()) return false;
    scaleList list;
    list.rev = doc.value("rev", "");
    list.scales = doc.value("scales", nlohmann::json::array());
    list.profiles = doc.value("profiles", nlohmann::json::array());
    backend.setDefaultScales(std::move(list));
    return true;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& message) {
    std::fputs(fmt::format("kelvarn-backend: {}\n{}", message, usage).c_str(), stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below, so block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    int port = 0;
    // The first pass checks that each name is known and has a value, and finds the port, which the
    // back end needs when it is built. The second pass can then read args[i + 1] without checking.
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i] != "--port" && args[i] != "--pair" && args[i] != "--scales")
            return fail("unknown argument " + args[i]);
        if (i + 1 >= args.size()) return fail(args[i] + " needs a value");
        if (args[i] != "--port") continue;
        try {
            port = std::stoi(args[i + 1]);
        } catch (const std::exception&) {
            return fail("bad port " + args[i + 1]);
        }
    }

    testBackend backend({.port = port, .keepAliveSeconds = 30});
    if (!backend.ok()) return fail(backend.startError());
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i] == "--pair" && !addPairingArg(backend, args[i + 1]))
            return fail("bad pairing " + args[i + 1]);
        if (args[i] == "--scales" && !loadScales(backend, args[i + 1]))
            return fail("can't read the scale list " + args[i + 1]);
    }

    std::printf("kelvarn-backend listening on %s\n", backend.url().c_str());
    // Output to a pipe is buffered, so without this a script waiting for the address might not see
    // it while the program sleeps below.
    std::fflush(stdout);
    int signal = 0;
    // A stop signal that came during start-up is still pending, as it was blocked, and ends this
    // wait at once.
    sigwait(&stopSignals, &signal);
    backend.stop();
    return 0;
}
