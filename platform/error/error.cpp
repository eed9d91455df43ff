/*
 * Builds error texts from system error numbers and renders an Error with its source chain, nearest
 * cause first, as a multi-line report.
 */
#include "platform/error/error.hpp"

#include <cstring>
#include <string>

namespace kelvane {

std::string errno_text(int err) {
    // strerrorname_np gives null for numbers without a symbolic name; strerror still supplies a
    // description.
    const char* name = strerrorname_np(err);
    std::string desc = strerror(err);
    if (name == nullptr) {
        return "Unknown errno: " + desc;
    }
    return std::string(name) + ": " + desc;
}

std::string io_error_text(int err) {
    return std::string(strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error Error::from_errno(int err) { return Error(errno_text(err)); }

Error Error::io(int err) { return Error(io_error_text(err)); }

// Follows source() links until null, so the error's own message is not included.
std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Error* e = source(); e != nullptr; e = e->source()) {
        out.push_back(e->message());
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    auto chain = causes();
    if (chain.empty()) {
        return out;
    }
    out += "\nCaused by:\n";
    // A single cause is shown unnumbered; two or more are numbered from 0.
    if (chain.size() == 1) {
        out += "    " + chain.front() + "\n";
        return out;
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        out += "    " + std::to_string(i) + ": " + chain[i] + "\n";
    }
    return out;
}

}  // namespace kelvane
