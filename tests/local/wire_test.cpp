// A connection's bytes answered without a socket, as the server answers them.
#include "local/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

// The same number is written out in host and in the absolute target of one case below, so a change
// here has to be made in both.
constexpr std::uint16_t port = 47100;
// It already ends its own line, so one more "\r\n" after it closes the headers.
const std::string host = "Host: 127.0.0.1:47100\r\n";

// Entry i of methods and of starts describes answer i. Both lists need the same length, because
// the loop walks them with one index.
struct exchangeCase {
    std::string name;
    std::string bytes;
    std::vector<std::string> methods;  // of the requests answered; "" for a refused one
    std::vector<std::string> starts;   // each answer's first line
};

// An answer without a line break comes back whole, since find then gives npos and substr takes
// everything.
std::string firstLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(LocalWire, AnswersEachRequestOnceUntilTheConnectionCloses) {
    // Fewer answers than requests means the connection ended early. The broken request case sends
    // three requests and expects two answers: the 400 ends the connection, so the last GET gets
    // none.
    const std::vector<exchangeCase> cases = {
        {"head then get on one connection",
         "HEAD /weights HTTP/1.1\r\n" + host + "\r\nGET /weights HTTP/1.1\r\n" + host + "\r\n",
         {"HEAD", "GET"}, {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}},
        {"nothing after a close is answered",
         "GET /weights HTTP/1.1\r\n" + host + "Connection: close\r\n\r\nGET /weights HTTP/1.1\r\n" +
             host + "\r\n",
         {"GET"}, {"HTTP/1.1 200 OK"}},
        {"a body never invited closes",
         "POST /weights HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         {"POST"}, {"HTTP/1.1 405 Method Not Allowed"}},
        {"a broken request gets 400 and the end",
         "GET /weights HTTP/1.1\r\n" + host + "\r\nGET / HTTP/9\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         {"GET", ""}, {"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"}},
        {"a body whose end can't be known is never read as a request",
         "POST /weights HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /weights HTTP/1.1\r\n" +
             host + "\r\n",
         {""}, {"HTTP/1.1 400 Bad Request"}},
        {"an absolute target is served as its path",
         "GET http://127.0.0.1:47100/weights HTTP/1.1\r\n" + host + "\r\n", {"GET"},
         {"HTTP/1.1 200 OK"}},
        {"headers cut short get nothing", "GET /weights HTTP/1.1\r\nHo", {}, {}},
    };
    localWeights weights("North");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exchanges = answerBytes(weights, c.bytes, port);
        // This has to stop the test, because the loop below indexes the expected lists by the
        // number of answers received.
        ASSERT_EQ(exchanges.size(), c.methods.size());
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            EXPECT_EQ(exchanges[i].method, c.methods[i]);
            EXPECT_EQ(firstLine(exchanges[i].answer), c.starts[i]);
        }
    }
}

TEST(LocalWire, AHeadAnswerEndsWithItsHeaders) {
    localWeights weights("North");
    auto exchanges = answerBytes(weights, "HEAD /weights HTTP/1.1\r\n" + host + "\r\n", port);
    ASSERT_EQ(exchanges.size(), 1u);
    const std::string& answer = exchanges[0].answer;
    // The first blank line has to be the last four bytes, so any body after the headers would make
    // the two positions differ.
    EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << answer;
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
}

}  // namespace
}  // namespace kelvarn
