/*
 * Gives blocking calls with a time limit on top of asynchronous socket operations. Each call
 * starts one operation whose handler stores its result in a local variable, then drives the
 * private io_context through runFor until that handler has run or the time is up. Error codes
 * become timeout, closed or general errors, and a frame is read in two steps, header first.
 */
#include "support/raw_modbus_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kelvarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct rawClient::impl {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};

    // Runs the operation started on `io` for at most `within`; one that is
    // still pending then is cancelled and reported as would_block.
    error_code runFor(std::chrono::milliseconds within, error_code& outcome) {
        // An earlier run that ran out of work leaves io stopped, and run_for would then return at
        // once without running anything.
        io.restart();
        io.run_for(within);
        if (!io.stopped()) {
            error_code ignored;
            socket.cancel(ignored);
            io.restart();
            // The cancelled operation's handler still refers to the caller's local outcome, so it
            // has to run before this returns.
            io.run();
            return asio::error::would_block;
        }
        return outcome;
    }

    static error failure(const char* what, error_code ec) {
        if (ec == asio::error::would_block)
            return error(fmt::format("{}: timed out", what), errorKind::timeout);
        if (ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::connection_aborted)
            return error(fmt::format("{}: connection closed ({})", what, ec.message()),
                         errorKind::closed);
        return error(fmt::format("{}: {}", what, ec.message()));
    }
};

rawClient::rawClient() : impl_(std::make_unique<impl>()) {}
// Defaulted here because impl is incomplete in the header and unique_ptr needs the full type to
// delete it.
rawClient::~rawClient() = default;

result<> rawClient::connect(std::uint16_t port, const std::string& address,
                            std::chrono::milliseconds within) {
    // Lets one client connect repeatedly; async_connect opens the closed socket again for the
    // peer's address family.
    close();
    error_code ec;
    tcp::endpoint peer(asio::ip::make_address(address, ec), port);
    if (ec) return fail(fmt::format("{} is not an IP address", address));
    error_code outcome = asio::error::would_block;
    impl_->socket.async_connect(peer, [&](error_code e) { outcome = e; });
    if (error_code e = impl_->runFor(within, outcome)) {
        close();
        return fail(impl_->failure("connecting", e));
    }
    impl_->socket.set_option(tcp::no_delay(true), ec);
    return {};
}

result<> rawClient::send(std::span<const std::uint8_t> data, std::chrono::milliseconds within) {
    error_code outcome = asio::error::would_block;
    asio::async_write(impl_->socket, asio::buffer(data.data(), data.size()),
                      [&](error_code e, std::size_t) { outcome = e; });
    if (error_code e = impl_->runFor(within, outcome)) return fail(impl_->failure("sending", e));
    return {};
}

result<bytes> rawClient::read(std::size_t count, std::chrono::milliseconds within) {
    bytes data(count);
    error_code outcome = asio::error::would_block;
    asio::async_read(impl_->socket, asio::buffer(data),
                     [&](error_code e, std::size_t) { outcome = e; });
    if (error_code e = impl_->runFor(within, outcome)) return fail(impl_->failure("reading", e));
    return data;
}

// The header and the rest each get the full time, so a slow frame can take up to twice `within`.
result<bytes> rawClient::readFrame(std::chrono::milliseconds within) {
    result<bytes> head = read(mbapSize, within);
    if (!head) return head;
    mbapHeader h = parseHeader(std::span<const std::uint8_t, mbapSize>(head->data(), mbapSize));
    if (h.length < 1) return fail("a frame with length field 0");
    // The length field also counts the unit identifier, which the header read has already taken:
    // length 6 leaves 5 bytes. The check above keeps 0 from wrapping round to a huge count.
    result<bytes> rest = read(h.length - 1u, within);
    if (!rest) return rest;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
}

result<bytes> rawClient::exchange(std::span<const std::uint8_t> request,
                                  std::chrono::milliseconds within) {
    if (result<> sent = send(request, within); !sent) return fail(std::move(sent.error()));
    return readFrame(within);
}

void rawClient::close() {
    error_code ignored;
    impl_->socket.close(ignored);
}

}  // namespace kelvarn::test
