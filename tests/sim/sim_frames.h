// Modbus TCP frames as the simulated indicator reads and writes them, and the
// register tables it answers from. Pure functions: no sockets, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvarn::test {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t mbapSize = 7;
// A request's length field counts the unit byte and at most 253 bytes of
// protocol data; anything else is not Modbus and the connection is dropped.
inline constexpr std::uint16_t maxRequestLength = 254;
inline constexpr std::uint16_t maxReadCount = 125;

enum : std::uint8_t {
    fnReadHolding = 3,
    fnReadInput = 4,
    fnDeviceId = 43,
};

inline constexpr std::uint8_t meiDeviceId = 14;

enum : std::uint8_t {
    illegalFunction = 1,
    illegalDataAddress = 2,
    illegalDataValue = 3,
};

struct mbapHeader {
    std::uint16_t txId = 0;
    std::uint16_t protocolId = 0;
    std::uint16_t length = 0;  // the unit byte plus the protocol data
    std::uint8_t unit = 0;
};

mbapHeader parseHeader(std::span<const std::uint8_t, mbapSize> raw);

// A whole frame: the header (its length field set from the data) and `pdu`.
bytes frame(std::uint16_t txId, std::uint8_t unit, std::span<const std::uint8_t> pdu,
            std::uint16_t protocolId = 0);

// The 12-byte register read request a client sends.
bytes readRequest(std::uint16_t txId, std::uint8_t unit, std::uint8_t function,
                  std::uint16_t address, std::uint16_t count);

bytes exceptionPdu(std::uint8_t function, std::uint8_t code);

void putWord(bytes& out, std::size_t at, std::uint16_t value);
std::uint16_t getWord(std::span<const std::uint8_t> in, std::size_t at);

// Holding and input registers, every address 0 to 65535; unset ones read 0.
class registerBank {
public:
    registerBank();
    // Values that would fall past address 65535 are dropped.
    void setHolding(std::uint16_t address, std::span<const std::uint16_t> values);
    void setInput(std::uint16_t address, std::span<const std::uint16_t> values);

    // The protocol data answering a function 3 or 4 request. A read that
    // runs past address 65535 gets exception 2 (no wrapping); a count outside
    // 1..125 or a malformed read gets exception 3.
    bytes answerRead(std::span<const std::uint8_t> requestPdu) const;

private:
    std::vector<std::uint16_t> holding_;
    std::vector<std::uint16_t> input_;
};

// One identification object as the simulated device sends it. A claimed
// length beyond the value's makes the object run past the end of the frame.
struct idObject {
    std::uint8_t id = 0;
    std::string value;
    std::optional<std::uint8_t> claimedLength;
};

// What the device answers to Read Device Identification.
struct identityAnswer {
    std::vector<idObject> objects;
    // The number of objects the reply announces; the list's length when
    // none. More than the list holds is a list cut short.
    std::optional<std::uint8_t> announced;
    bool moreFollows = false;
};

// Objects 0, 1 and 2 with these texts, each left out when empty.
identityAnswer basicIdentity(std::string vendor, std::string product, std::string revision);

// The protocol data answering function 43, MEI type 14 (read device
// identification): the objects as they are, in list order, whatever object
// the request starts from. Exception 1 for another MEI type, 3 for a
// malformed request.
bytes answerDeviceId(std::span<const std::uint8_t> requestPdu, const identityAnswer& answer);

// The protocol data answering any request's protocol data: reads from
// `registers`, identification from `identity` when the device has one,
// exception 1 for every other function.
bytes answerPdu(std::span<const std::uint8_t> requestPdu, const registerBank& registers,
                const std::optional<identityAnswer>& identity = std::nullopt);

}  // namespace kelvarn::test
