#include "local/wire.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.h"

namespace kelvarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A request target in absolute form: "http://", the authority, then a path
// and query. How requests are written to a proxy, and valid to any server.
struct absoluteTarget {
    std::string_view authority;
    std::string path;  // with "/" put in front when the target has none
};

constexpr std::string_view httpScheme = "http://";

std::string_view viewOf(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Neither origin form ("/..."), nor "*", nor an authority alone.
bool namesScheme(std::string_view target) {
    return !target.empty() && target.front() != '/' && target.find("://") != std::string_view::npos;
}

// The http target taken apart; nothing for another scheme, an empty
// authority, or one with user information (which could mislead).
std::optional<absoluteTarget> absoluteForm(std::string_view target) {
    if (target.size() < httpScheme.size() ||
        !equalFoldAscii(target.substr(0, httpScheme.size()), httpScheme))
        return std::nullopt;
    std::string_view rest = target.substr(httpScheme.size());
    const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    absoluteTarget parts{rest.substr(0, end), std::string(rest.substr(end))};
    if (!parts.path.starts_with('/')) parts.path.insert(0, "/");
    if (parts.authority.empty() || parts.authority.find('@') != std::string_view::npos)
        return std::nullopt;
    return parts;
}

localRequest requestOf(const http::request<http::string_body>& req) {
    // A field Beast knows by its enum, or one it knows only by name.
    auto first = [&](const auto& field) {
        auto it = req.find(field);
        return it == req.end() ? std::string() : std::string(it->value());
    };
    localRequest request{std::string(req.method_string()), std::string(req.target()),
                         first(http::field::host), first(http::field::origin),
                         first("Sec-Fetch-Site"), first("Sec-Fetch-Dest")};
    // Served as its path, under its authority's name (which framingError has
    // found to agree with any Host header).
    if (auto absolute = absoluteForm(viewOf(req.target()))) {
        request.host = std::string(absolute->authority);
        request.target = std::move(absolute->path);
    }
    return request;
}

http::response<http::string_body> responseOf(localResponse answer, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) res.set(name, value);
    if (answer.headersOnly) return res;  // no body, and no length that promises one
    res.body() = std::move(answer.body);
    res.prepare_payload();
    return res;
}

// The bytes Beast writes for a 200 with a body on a kept-alive HTTP/1.1
// connection (the web application's every poll), put together in one string
// without its serializer: the status line, the headers in the order set, the
// length, the body. Anything else goes through Beast.
std::optional<std::string> keptAliveOk(const localResponse& answer, unsigned version,
                                       bool keepAlive) {
    if (answer.status != 200 || answer.headersOnly || version != 11 || !keepAlive)
        return std::nullopt;
    const std::string length = std::to_string(answer.body.size());
    std::size_t size = 64 + length.size() + answer.body.size();
    for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
    std::string wire;
    wire.reserve(size);
    wire.append("HTTP/1.1 200 OK\r\n");
    for (const auto& [name, value] : answer.headers)
        wire.append(name).append(": ").append(value).append("\r\n");
    wire.append("Content-Length: ").append(length).append("\r\n\r\n").append(answer.body);
    return wire;
}

std::string serialized(const http::response<http::string_body>& res) {
    std::ostringstream out;
    out << res;
    return std::move(out).str();
}

// Bytes received, handed to Beast's synchronous reads; then the end of the
// stream.
class receivedBytes {
public:
    explicit receivedBytes(std::string_view bytes) : rest_(bytes) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
        rest_.remove_prefix(n);
        ec = {};
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view rest_;
};

}  // namespace

const std::string_view badRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 12\r\n\r\nbad request\n";

void limitRequest(localParser& parser) {
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
}

bool awaitsInvitation(const localParser& parser) {
    return !parser.is_done() && parser.get().find(http::field::expect) != parser.get().end();
}

error_code framingError(const localParser& parser) {
    const auto& req = parser.get();
    // Without chunked last, or in HTTP/1.0, where it has no meaning, the end
    // of the body can't be known: what follows could pass for a request.
    if (req.count(http::field::transfer_encoding) > 0 && (!parser.chunked() || req.version() < 11))
        return http::error::bad_transfer_encoding;
    const std::size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return http::error::bad_value;
    const std::string_view target = viewOf(req.target());
    if (!namesScheme(target)) return {};
    auto absolute = absoluteForm(target);
    if (!absolute) return http::error::bad_target;
    if (hosts == 1 && !equalFoldAscii(viewOf(req[http::field::host]), absolute->authority))
        return http::error::bad_target;
    return {};
}

bool malformedRequest(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

localAnswer answerRequest(const localWeights& weights, localParser& parser, bool early,
                          bool stopping, std::uint16_t port) {
    auto& req = parser.get();
    localResponse answer = localHandler(weights, requestOf(req), port);
    const bool keepAlive = req.keep_alive() && !early && !stopping;
    if (auto wire = keptAliveOk(answer, req.version(), keepAlive)) return {std::move(*wire), true};
    auto res = responseOf(std::move(answer), req.version());
    res.keep_alive(keepAlive);
    return {serialized(res), keepAlive};
}

std::vector<localExchange> answerBytes(const localWeights& weights, std::string_view bytes,
                                       std::uint16_t port) {
    std::vector<localExchange> exchanges;
    receivedBytes stream(bytes);
    beast::flat_buffer buffer;
    for (;;) {
        localParser parser;
        limitRequest(parser);
        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (!ec) ec = framingError(parser);
        const bool early = !ec && awaitsInvitation(parser);
        if (!ec && !early && !parser.is_done()) http::read(stream, buffer, parser, ec);
        if (ec) {
            if (malformedRequest(ec)) exchanges.push_back({{}, std::string(badRequestAnswer)});
            break;
        }
        std::string method(parser.get().method_string());
        localAnswer answer = answerRequest(weights, parser, early, false, port);
        exchanges.push_back({std::move(method), std::move(answer.wire)});
        if (!answer.keepAlive) break;
    }
    return exchanges;
}

}  // namespace kelvarn
