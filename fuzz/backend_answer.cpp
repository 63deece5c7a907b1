// An answer of the back end to a call, its status and body as the transport
// hands them over: below 300 the body is the call's result, untouched, and a
// list of scales in it reads back as written; from 300 on it is the failure
// the agent acts on, notPaired exactly for the back end's code 28000, and
// the back end's code and message survive being passed up as an error.
#include <cstdint>
#include <string>

#include "agent/agent.h"
#include "cloud/cloud.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    httpResponse response;
    response.status = in.ConsumeIntegralInRange<int>(100, 599);
    response.body = in.ConsumeRemainingBytesAsString();

    auto answer = rpcAnswer(response);
    if (response.status < 300) {
        require(answer && *answer == response.body, "a success's body is the result, untouched");
        scaleList list;
        if (decodeJson(std::string_view(*answer), list))
            requireRoundTrip(list, "a fetched scale list reads back as written");
        return 0;
    }
    require(!answer, "an answer of 300 or above is a failure");
    const error& e = answer.error();
    require(!e.message().empty(), "a failed call says why");
    require(e.code() == response.status, "a failure keeps the answer's status");

    rpcError sent;
    (void)decodeJson(std::string_view(response.body), sent);
    require(e.is(errorKind::notPaired) == (sent.Code == "28000"),
            "only the back end's code 28000 unpairs the agent", sent.Code);
    auto back = asRpcError(e);
    require(back.has_value(), "a back end's failure is known as one");
    require(back->Status == response.status && back->Code == sent.Code,
            "status and code survive as an error", sent.Code);
    require(back->text() == rpcError{response.status, sent.Code, sent.Message}.text(),
            "the back end's message survives as an error", sent.Message);
    return 0;
}
