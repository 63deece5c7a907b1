// The support file: one text file site staff send to support, of what a
// user at this PC may read (the version, the system, the settings with
// their secrets hidden, the pairing's yard and name, the scale list, each
// scale's counters and recent frames or lines from the running agent, the
// networks and ports, the service, the data folder's rights and the end
// of the log), saying what it left out for lack of rights.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "local/endpoint_client.h"

namespace kelvarn {

// "KelvarnScales-support-2027-01-03-041502.txt", by the local time.
std::string supportFileName(std::chrono::system_clock::time_point at);

// The whole text, with the token and the API key nowhere in it.
std::string supportText(std::chrono::system_clock::time_point at);

// Where the file goes, first choice first: the current folder, or (from
// the menu) the desktop; then the other of the two and the temporary folder.
std::vector<std::string> supportFolders(bool fromMenu);

// Writes the text as a new file named `name` in the first of the folders
// that takes it and returns its path. None: the first folder's reason.
result<std::string> writeSupportFile(const std::vector<std::string>& folders, const std::string& name,
                                     std::string_view text);

// The lines about the scales for what the agent's /live answered; an answer
// that isn't the live view's document says so. Every line is printable.
std::string agentScalesLines(const endpointAnswer& answer);

// The command and the menu's choice: writes the file and prints its path.
result<> writeSupportFileAndTell(bool fromMenu);

}  // namespace kelvarn
