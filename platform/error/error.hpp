#pragma once

// `Error`: the general error value, a message with a chain of sources, and its report.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// A failure as a value: a display message and an optional source it wraps.
// Copies share the chain. Component errors (enumerations with one fixed text per
// variant) provide `to_error()` and convert through `Error(const T&)`.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error source)
        : message_(std::move(message)), source_(std::make_shared<const Error>(std::move(source))) {}

    template <typename T>
        requires requires(const T& e) {
            { e.to_error() } -> std::same_as<Error>;
        }
    Error(const T& component) : Error(component.to_error()) {}

    // The system error number as its symbolic name and description: "ENOENT: No such file or directory".
    static Error from_errno(int err);
    // A system I/O error: "No such file or directory (os error 2)".
    static Error io(int err);

    const std::string& message() const { return message_; }
    const Error* source() const { return source_.get(); }

    // Wraps this error under a context message, which becomes the new display message.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The messages of the sources, nearest first.
    std::vector<std::string> causes() const;

    // "Error: msg", then for causes an empty line, "Caused by:" and the causes indented
    // by four spaces (numbered "0: ", "1: " when there are two or more). Ends with a newline.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> source_;
};

// "ENOENT: No such file or directory"
std::string errno_text(int err);
// "No such file or directory (os error 2)"
std::string io_error_text(int err);

}  // namespace kelvane
