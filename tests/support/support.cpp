/*
 * Helpers that change process-wide state or the file system for a test and undo it in their
 * destructors, plus whole-file reading and writing. Environment changes go through scopedEnv,
 * which the proxy helper holds one of for each variable.
 */
#include "support/support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/console.h"
#include "platform/process.h"

namespace kelvarn::test {

// old_ is read before setEnv overwrites the variable. Objects for the same name must end in
// reverse order, or a stale value is put back.
scopedEnv::scopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::env(name_.c_str())) {
    setEnv(name_, value);
}

scopedEnv::~scopedEnv() { setEnv(name_, old_); }

tempFolder::tempFolder() {
    static std::atomic<int> counter;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter separates folders made within one clock tick of the same process; the stamp
    // makes a clash with other runs unlikely.
    path_ = std::filesystem::temp_directory_path() /
            ("kelvarn-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

tempFolder::~tempFolder() {
    std::error_code ignored;
    // A test may have taken away its own access to the folder, which would stop remove_all from
    // emptying it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

typedAnswers::typedAnswers(std::string typed) {
    auto rest = std::make_shared<std::string>(std::move(typed));
    // Copies of the lambda share the remaining text through rest. With "yes\n" and a 3-byte buffer
    // the calls return 3, 1 and then 0, as at end of input.
    setConsoleInput([rest](char* buffer, size_t n) -> long {
        size_t take = rest->copy(buffer, n);
        rest->erase(0, take);
        return long(take);
    });
}

typedAnswers::~typedAnswers() { setConsoleInput({}); }

// A file that can't be opened gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

noProxyVariables::noProxyVariables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unset_.push_back(std::make_unique<scopedEnv>(name, std::nullopt));
}

}  // namespace kelvarn::test
