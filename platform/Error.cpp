#include "platform/Error.h"

#include <utility>

namespace platform {

namespace {
// The sentinel errors are never destroyed: a connection that a static destructor closes as the
// process exits still reports with them.
const Error& keep(Error err) { return *new Error(std::move(err)); }
}  // namespace

const Error& ErrBadConnection() {
  static const Error& err = keep(Error::WithKinds("driver: bad connection", {ErrorKind::BadConnection}));
  return err;
}

const Error& ErrEndOfData() {
  static const Error& err = keep(Error::WithKinds("EOF", {ErrorKind::EndOfData}));
  return err;
}

const Error& ErrConnectionClosed() {
  static const Error& err =
      keep(Error::WithKinds("sql: connection is already closed", {ErrorKind::ConnectionClosed}));
  return err;
}

const Error& ErrCanceled() {
  static const Error& err = keep(Error::WithKinds("context canceled", {ErrorKind::Canceled}));
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error& err = keep(
      Error::WithKinds("context deadline exceeded", {ErrorKind::DeadlineExceeded, ErrorKind::Timeout}));
  return err;
}

const Error& ErrEndOfFile() {
  static const Error& err = keep(Error::WithKinds("unexpected EOF", {ErrorKind::EndOfFile}));
  return err;
}

}  // namespace platform
