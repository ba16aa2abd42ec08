/*
 * Builds errors as chains of shared, immutable nodes, each holding its whole message and perhaps a
 * cause, which the lookups walk from the outermost error inwards.
 */
#include "base/error.h"

#include <optional>

namespace velkor {

struct Error::Node {
    std::string text;
    std::optional<Error> cause;
};

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), std::nullopt})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(cause)})) {}

const std::string& Error::text() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

bool Error::is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->node_ == target.node_) return true;
    }
    return false;
}

Error wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += ": ";
    // The text is copied while cause is still intact, because the return statement moves cause
    // into the new node.
    text += cause.text();
    return Error(std::move(text), std::move(cause));
}

} // namespace velkor
