// Errors are values: a message for site staff, an optional cause kept whole,
// and a kind that callers can branch on anywhere along the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kelvarn {

enum class errorKind {
    none,
    timeout,          // a wait ran past its deadline
    closed,           // the peer closed the connection, or input ended
    cancelled,        // the caller's context was cancelled
    modbusException,  // the indicator answered with a Modbus exception
    notPaired,        // the back end refused the saved token
    backendAnswer,    // the back end answered a call with an error record
    noAccess,         // the system refused access to a file (needs other rights)
    notAFile,         // the path names a device, a pipe or a folder, not a file
    portLost,         // a serial port went away (converter unplugged, line hung up)
};

class error {
public:
    explicit error(std::string message, errorKind kind = errorKind::none)
        : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const { return message_; }
    errorKind kind() const { return kind_; }
    int code() const { return code_; }
    // A peer's own code for the failure (the back end's error code).
    const std::string& detail() const { return detail_; }
    const error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps is of the kind.
    bool is(errorKind kind) const;
    // The first error along the chain of the kind, or null.
    const error* find(errorKind kind) const;

    // An error-specific number (a Modbus exception code, an OS error code).
    error& withCode(int code) & { code_ = code; return *this; }
    error&& withCode(int code) && { code_ = code; return std::move(*this); }
    error&& withDetail(std::string detail) && {
        detail_ = std::move(detail);
        return std::move(*this);
    }

    // `context: cause` with the cause still attached.
    friend error wrap(error cause, std::string context);
    // A message of its own that already quotes the cause, cause attached.
    friend error wrapAs(error cause, std::string message, errorKind kind);

private:
    std::string message_;
    errorKind kind_ = errorKind::none;
    int code_ = 0;
    std::string detail_;
    std::shared_ptr<const error> cause_;
};

error wrap(error cause, std::string context);
error wrapAs(error cause, std::string message, errorKind kind = errorKind::none);

template <class T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string message, errorKind kind = errorKind::none) {
    return std::unexpected(error(std::move(message), kind));
}
inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }

}  // namespace kelvarn
