// Error values: the one way operations report failure.
//
// An Error is either empty (success) or carries a message, a kind and an optional wrapped cause.
// Wrapping puts context and ": " in front of the inner message; the kinds of every layer stay
// visible through Is(). Errors are cheap to copy (one shared pointer) and immutable, so they may
// be passed between threads freely.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

enum class ErrorKind {
  kNone,            // no particular kind: a plain message
  kNotFound,        // the file or folder does not exist
  kPermission,      // permission denied (by the OS or by our own rules)
  kExists,          // the file or folder exists already
  kInvalidConfig,   // the refusal marker "invalid configuration"
  kInvalidArgument, // bad input from a caller or a peer
  kIO,              // other failures of the operating system
  kProtocol,        // a peer broke its protocol
  kUnsupported,     // the operation is not supported
  kClosed,          // the object was closed or stopped
  kTimeout,         // a deadline passed
  kEscape,          // a path tried to leave its confinement
};

class Error {
 public:
  // Success.
  Error() = default;
  // A plain error with the given message and no kind.
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message);

  // An error for errno value `code`: the message is the system's text for it
  // ("No such file or directory"); the kind follows from the code.
  static Error FromErrno(int code);
  // The same with context in front: "<context>: <strerror>".
  static Error FromErrno(int code, std::string_view context);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error

  // The full message, including every layer of context. Empty for success.
  const std::string& message() const;
  // The kind of this layer.
  ErrorKind kind() const;
  // The errno value of the innermost OS error in the chain, or 0.
  int sys_errno() const;
  // The wrapped cause, or success.
  Error Unwrap() const;
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  friend Error Wrap(std::string_view context, const Error& cause);
  friend Error WrapAs(ErrorKind kind, std::string_view context, const Error& cause);
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "<context>: <cause message>", keeping the cause (and its kinds) in the chain.
// Wrapping success gives success.
Error Wrap(std::string_view context, const Error& cause);
// The same, with a kind of its own for the new layer.
Error WrapAs(ErrorKind kind, std::string_view context, const Error& cause);

// The error of the last failed system call (errno), with context in front.
inline Error Errno(std::string_view context) { return Error::FromErrno(errno, context); }

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error through a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tarnwick
