#include "local/endpoint_client.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "net/socket.h"

namespace kelvarn {

namespace {

constexpr std::size_t maxHeaderBytes = 16 * 1024;

bool refused(const error& e) {
    const error* root = &e;
    while (root->cause()) root = root->cause();
    return root->message() == connectionRefused().message();
}

// The header block up to its empty line, a byte at a time from the
// connection's own buffer.
result<std::string> readHeaders(tcpConn& conn) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        if (head.size() >= maxHeaderBytes) return fail("the agent's answer has headers without end");
        std::uint8_t byte;
        if (auto got = conn.readFull({&byte, 1}); !got) return fail(std::move(got.error()));
        head += char(byte);
    }
    return head;
}

std::optional<std::size_t> contentLength(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        std::size_t end = head.find("\r\n", at + 2);
        std::string_view line = head.substr(at + 2, end - at - 2);
        at = end;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalFoldAscii(line.substr(0, colon), "content-length"))
            continue;
        std::string value = trimSpace(line.substr(colon + 1));
        std::size_t n = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

}  // namespace

result<endpointAnswer> answerHead(std::string_view head) {
    endpointAnswer answer;
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[12 - 4] != ' ' ||
        std::from_chars(head.data() + 9, head.data() + 12, answer.status).ec != std::errc())
        return fail("the agent's answer isn't HTTP");
    auto length = contentLength(head);
    if (!length) return fail("the agent's answer has no length");
    if (*length > endpointMaxBody)
        return fail(fmt::format("the agent's answer is {} bytes, more than the {} taken", *length,
                                endpointMaxBody));
    answer.body.resize(*length);
    return answer;
}

result<std::optional<endpointAnswer>> getFromOwnEndpoint(std::string_view path, std::uint16_t port,
                                                         steadyClock::duration timeout,
                                                         const context& cancel) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const auto deadline = deadlineAfter(timeout);
    auto conn = tcpConn::dial("127.0.0.1", port, timeout, cancel);
    if (!conn) {
        if (refused(conn.error())) return std::nullopt;
        return fail(wrap(std::move(conn.error()), "can't reach the agent at " + where));
    }
    conn->setDeadline(deadline);
    std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, where);
    if (auto sent = conn->writeAll({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}); !sent)
        return fail(wrap(std::move(sent.error()), "asking the agent at " + where));
    auto head = readHeaders(*conn);
    if (!head) return fail(wrap(std::move(head.error()), "reading the agent's answer"));
    auto answer = answerHead(*head);
    if (!answer) return fail(std::move(answer.error()));
    if (auto body = conn->readFull({reinterpret_cast<std::uint8_t*>(answer->body.data()), answer->body.size()});
        !body)
        return fail(wrap(std::move(body.error()), "reading the agent's answer"));
    return answer;
}

}  // namespace kelvarn
