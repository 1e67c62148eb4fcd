/*
 * Builds errors as immutable, shared nodes, each holding its message, kind, errno value and the
 * error it wraps. Wrapping copies the inner text into a new node and links to the old one, so
 * message() reads a single node while Is() and sys_errno() walk the links from the outside in. An
 * empty pointer means success and ends each walk.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick {

struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::kNone;
  int sys_errno = 0;
  Error cause;
};

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kNone; }
Error Error::Unwrap() const { return rep_ ? rep_->cause : Error(); }

namespace {

ErrorKind KindOfErrno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermission;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExists;
    case EXDEV:
      return ErrorKind::kEscape;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ:
      return ErrorKind::kInvalidArgument;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorKind::kTimeout;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kIO;
  }
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return ::strerror_r(code, buf, sizeof buf);
}

// message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

Error::Error(std::string message) : Error(ErrorKind::kNone, std::move(message)) {}

Error::Error(ErrorKind kind, std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, 0, Error()})) {}

Error Error::FromErrno(int code) {
  return Error(std::make_shared<const Rep>(Rep{ErrnoText(code), KindOfErrno(code), code, Error()}));
}

Error Error::FromErrno(int code, std::string_view context) {
  if (context.empty()) return FromErrno(code);
  std::string msg(context);
  msg += ": ";
  msg += ErrnoText(code);
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), KindOfErrno(code), code, Error()}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

// Only FromErrno stores a nonzero code, and its nodes wrap no cause, so a chain holds at most one
// and the first found is also the innermost.
int Error::sys_errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->sys_errno != 0) return r->sys_errno;
  }
  return 0;
}

// Success has no nodes, so it matches no kind, not even kNone, although kind() returns kNone for
// it.
bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  return WrapAs(ErrorKind::kNone, context, cause);
}

Error WrapAs(ErrorKind kind, std::string_view context, const Error& cause) {
  if (cause.ok()) return cause;
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(msg), kind, 0, cause}));
}

}  // namespace tarnwick
