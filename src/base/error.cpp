/*
 * Errors are built as linked records: each factory fills a mutable Rep and then hands it over as
 * const, so copies can share it. An ok value has no Rep, and the accessors test for that before
 * they read one. Questions about the root of a failure walk the cause links, so wrapping adds text
 * without losing the errno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

struct Error::Rep {
  std::string message;
  Error cause;
  int errnum = 0;
};

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrapped(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::FromErrno(const std::string& op, const std::string& path,
                       int errnum) {
  return FromSystem(op, path, errnum, ErrnoText(errnum));
}

Error Error::FromSystem(const std::string& op, const std::string& path, int errnum,
                        const std::string& reason) {
  auto rep = std::make_shared<Rep>();
  rep->message = op + " " + path + ": " + reason;
  rep->errnum = errnum;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  // The ok value has no Rep to refer into, so a static empty string keeps the returned reference
  // valid.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

int Error::Errno() const {
  // Takes the first nonzero errnum from the outermost record inward. Only FromSystem sets one, and
  // it sets no cause, so that record also ends its chain.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

bool Error::IsNotExist() const { return Errno() == ENOENT; }

bool Error::IsNotRegular() const { return Errno() == kErrNotRegular; }

Error Also(const Error& first, const Error& second) {
  if (first.ok()) return second;
  if (second.ok()) return first;
  // Only first stays reachable as the cause, so Errno() on the joined error ignores second's
  // errno.
  return Error::Wrapped(first.message() + "; " + second.message(), first);
}

std::string ErrnoText(int errnum) {
  // Tested before strerror, which does not know this private code.
  if (errnum == kErrNotRegular) return "not a regular file";
  std::string text = std::strerror(errnum);
  // Platform texts start with a capital ("No such file or directory"); the
  // messages of this program quote them mid-sentence.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tavrel
