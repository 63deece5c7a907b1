// Bytes a local program sends to the weights endpoint, answered as one
// connection answers them: every request gets exactly one complete HTTP
// response, a HEAD never gets a body nor a length that promises one, a
// refused request gets a 400 and ends the connection, and only a response
// that keeps the connection is followed by another.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "local/wire.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;
namespace http = boost::beast::http;

namespace {

constexpr std::uint16_t port = 47100;

const localWeights& weights() {
    static localWeights w("North yard");
    static bool viewSet = [] {
        localScale scale;
        scale.Name = "Bridge 1";
        w.setLocalView({scale});
        return true;
    }();
    (void)viewSet;
    return w;
}

// Parses one response that must fill `wire` exactly; returns whether it
// keeps the connection.
bool requireOneResponse(std::string_view wire, bool head) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    if (head) parser.skip(true);  // a HEAD's answer has headers only
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (!ec && !parser.is_done()) {
        require(!head, "a HEAD's answer ends with its headers", wire);
        require(parser.is_header_done() && parser.need_eof(), "an answer is complete", wire);
        // Only an answer without a length may run to the end of the stream,
        // and it must then close the connection.
        parser.put_eof(ec);
        require(!ec && !parser.get().keep_alive(), "an answer without a length closes", wire);
    }
    require(!ec, "an answer is valid HTTP", wire);
    require(parser.is_done(), "an answer is complete", wire);
    require(used == wire.size(), "one request gets one answer, nothing after it", wire);
    const auto& res = parser.get();
    if (head) {
        require(!res.has_content_length() && !res.chunked(), "a HEAD's answer promises no body",
                wire);
    }
    return res.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto exchanges = answerBytes(weights(), bytes, port);
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const localExchange& x = exchanges[i];
        const bool last = i + 1 == exchanges.size();
        if (x.method.empty()) {
            require(x.answer == badRequestAnswer && last, "a refused request gets 400 and the end",
                    x.answer);
            continue;
        }
        const bool keeps = requireOneResponse(x.answer, x.method == "HEAD");
        require(keeps || last, "after an answer that closes, nothing more is answered", x.answer);
    }
    return 0;
}
