// Error: the value every fallible operation returns.
//
// An Error is either ok (no error) or carries a message.  A wrapping error
// keeps the error it wraps as its cause, so that a caller several layers up
// can still ask what the root of a failure was (IsNotExist).  Platform errors
// remember their errno for that purpose.  Errors are cheap to copy (shared,
// immutable representation) and are never thrown.

#ifndef TAVREL_BASE_ERROR_H_
#define TAVREL_BASE_ERROR_H_

#include <memory>
#include <string>

namespace tavrel {

class Error {
 public:
  // The ok value.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string message);
  // An error whose text already contains the cause's text (the "%w" form);
  // the cause stays reachable through Cause().
  static Error Wrapped(std::string message, Error cause);
  // A platform error "OP PATH: reason" for errno value errnum.
  static Error FromErrno(const std::string& op, const std::string& path,
                         int errnum);
  // A platform error "OP PATH: reason" whose reason is the system's own text
  // (Windows' message for its error code); errnum is the errno value that
  // stands for it, so that IsNotExist works the same everywhere.
  static Error FromSystem(const std::string& op, const std::string& path,
                          int errnum, const std::string& reason);

  bool ok() const { return rep_ == nullptr; }
  // The full text; empty for ok.
  const std::string& message() const;
  // The wrapped error, or ok.
  Error Cause() const;
  // The errno of the innermost platform error in the chain, or 0.
  int Errno() const;
  // True when some error in the chain is a platform "does not exist".
  bool IsNotExist() const;
  // True when the root is an open refused because the path names something
  // other than a regular file (a folder, FIFO, socket or device).
  bool IsNotRegular() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Both errors in one, for the single "Note:" line that sums up a run: the
// messages joined by "; ", the cause that of first.
Error Also(const Error& first, const Error& second);

// The lower-case reason text for an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// Reason code, outside the range of errno values, for "not a regular file".
constexpr int kErrNotRegular = 0x7f000001;

}  // namespace tavrel

#endif  // TAVREL_BASE_ERROR_H_
