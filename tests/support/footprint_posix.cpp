/*
 * Turns the text under /proc into numbers: one look parses two files of "key: value" lines and
 * counts the descriptor folder's entries, read one after another and so not at the same instant.
 * The repeated form takes several looks and reduces them figure by figure. Separately, a file can
 * be flushed to disk before it is measured as a program.
 */
#include "support/footprint_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelvarn::test {
namespace {

// "Key:   1234 kB" lines of a /proc file, by key.
std::map<std::string, double> procFields(const std::string& path) {
    std::map<std::string, double> fields;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        double value = 0;
        // Lines whose second word is no number, such as the address range heading smaps_rollup,
        // are skipped.
        if (words >> key >> value && key.ends_with(':')) fields[key.substr(0, key.size() - 1)] = value;
    }
    return fields;
}

int entries(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    // The error code keeps a folder that vanishes from throwing; the count so far stands, 0 if it
    // never opened.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

std::optional<footprint> footprintOf(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    auto memory = procFields(dir + "/smaps_rollup");
    auto status = procFields(dir + "/status");
    // Checked first because operator[] below would make a missing key a plausible 0.
    if (!memory.contains("Rss") || !status.contains("Threads")) return std::nullopt;
    footprint f;
    f.rssKib = memory["Rss"];
    f.writtenKib = memory["Private_Dirty"];
    f.ussKib = memory["Private_Clean"] + f.writtenKib;
    f.threads = int(status["Threads"]);
    f.descriptors = entries(dir + "/fd");
    return f;
}

namespace {

// Needs at least one look. An even count gives the upper middle: of 4 values, index 2, the third
// smallest.
template <typename T>
T median(const std::vector<footprint>& looks, T footprint::*field) {
    std::vector<T> values;
    for (const auto& f : looks) values.push_back(f.*field);
    std::ranges::nth_element(values, values.begin() + values.size() / 2);
    return values[values.size() / 2];
}

}  // namespace

std::optional<footprint> medianFootprint(pid_t pid, int count, std::chrono::milliseconds every) {
    std::vector<footprint> looks;
    for (int i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(every);
        auto f = footprintOf(pid);
        if (!f) return std::nullopt;
        looks.push_back(*f);
    }
    // Each median is taken alone, so the five may come from different looks.
    return footprint{median(looks, &footprint::ussKib), median(looks, &footprint::writtenKib),
                     median(looks, &footprint::rssKib), median(looks, &footprint::threads),
                     median(looks, &footprint::descriptors)};
}

bool writtenToDisk(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace kelvarn::test
