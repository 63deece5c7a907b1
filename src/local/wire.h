// The loopback endpoint's HTTP/1.1 without a socket: a parsed request turned
// into the bytes of its one answer, and a run of request bytes answered as
// one connection answers them. local/server.cpp reads and writes the
// socket; every byte it writes is made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "local/weights_endpoint.h"

namespace kelvarn {

using localParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the endpoint's limits: 16 KiB of headers, 64 KiB of body.
void limitRequest(localParser& parser);

// A request that asks before sending its body (Expect: 100-continue, or an
// expectation we don't know). The endpoint never needs a body, so it answers
// from the headers and closes instead of inviting the body in.
bool awaitsInvitation(const localParser& parser);

// Checked once a request's headers are in, before any of its body is read:
// an error when HTTP/1.1's framing rules refuse the request, which then gets
// badRequestAnswer and the connection closes. A Transfer-Encoding that
// doesn't end in chunked (or comes in HTTP/1.0), more than one Host (or none
// in HTTP/1.1), and a target in absolute form that isn't http, names no
// host, carries user information or names another host than the Host
// header. An absolute target that passes is answered as its path, its host
// under the same rule as a Host header.
boost::system::error_code framingError(const localParser& parser);

// A read error that is the parser refusing the request (as opposed to the
// peer going away); such a request gets badRequestAnswer and the connection
// closes.
bool malformedRequest(const boost::system::error_code& ec);
extern const std::string_view badRequestAnswer;

struct localAnswer {
    std::string wire;        // one complete HTTP response
    bool keepAlive = false;  // whether the connection reads another request
};

// The answer to the request the parser holds. `early`: its body was never
// invited, so unread body bytes would pass for the next request; `stopping`:
// the server is shutting down. Either closes the connection after it.
localAnswer answerRequest(const localWeights& weights, localParser& parser, bool early,
                          bool stopping, std::uint16_t port);

// One request read from the bytes and what the endpoint answered; a request
// the parser refused has an empty method.
struct localExchange {
    std::string method;
    std::string answer;
};

// Every request in the bytes answered in turn, as a connection that received
// exactly these bytes and then the client's end of sending is answered:
// until an answer closes the connection, a request is refused or the bytes
// run out.
std::vector<localExchange> answerBytes(const localWeights& weights, std::string_view bytes,
                                       std::uint16_t port);

}  // namespace kelvarn
