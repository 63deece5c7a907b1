// Bytes something listening on the agent's port answers the support file's
// GET /live with: the header block is read for its status and length or
// refused, and whatever the body holds becomes printable lines, each ending
// in a line feed, that never end the file's section early.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/support_file.h"
#include "local/endpoint_client.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wire(reinterpret_cast<const char*>(data), size);
    std::size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    auto answer = answerHead(wire.substr(0, end + 4));
    if (!answer) return 0;
    require(answer->body.size() <= endpointMaxBody, "a body within the cap");
    std::string_view rest = wire.substr(end + 4);
    answer->body.assign(rest.substr(0, answer->body.size()));
    std::string lines = agentScalesLines(*answer);
    require(!lines.empty() && lines.back() == '\n', "whole lines", lines);
    require(validUtf8(lines), "UTF-8 text", lines);
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t next = lines.find('\n', at);
        std::string_view line = std::string_view(lines).substr(at, next - at);
        require(!hasControl(line), "printable lines", line);
        require(!line.starts_with("=="), "no section heading of its own", line);
        at = next + 1;
    }
    return 0;
}
