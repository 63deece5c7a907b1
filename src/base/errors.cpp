/*
 * Links errors into chains and searches them from the outermost inwards. A wrapped cause becomes
 * shared and constant, so copies of an error share it.
 */
#include "base/errors.h"

namespace kelvarn {

const error* error::find(errorKind kind) const {
    for (const error* e = this; e; e = e->cause_.get())
        if (e->kind_ == kind) return e;
    return nullptr;
}

bool error::is(errorKind kind) const { return find(kind) != nullptr; }

error wrap(error cause, std::string context) {
    std::string message = std::move(context);
    message.append(": ").append(cause.message());
    // The cause's message had to be copied before this move.
    return wrapAs(std::move(cause), std::move(message));
}

error wrapAs(error cause, std::string message, errorKind kind) {
    error e(std::move(message), kind);
    e.cause_ = std::make_shared<const error>(std::move(cause));
    return e;
}

}  // namespace kelvarn
