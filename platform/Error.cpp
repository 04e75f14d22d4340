/*
 * Builds each sentinel error once, on first call, as a function-local static reference to a heap
 * object that KeepForever never frees. Later calls return that same object, so a caller can
 * recognise it with SameAs as well as by kind.
 */
#include "platform/Error.h"

#include <utility>

namespace platform {

const Error& KeepForever(Error err) { return *new Error(std::move(err)); }

const Error& ErrBadConnection() {
  static const Error& err = KeepForever(Error::WithKinds("driver: bad connection", {ErrorKind::BadConnection}));
  return err;
}

const Error& ErrEndOfData() {
  static const Error& err = KeepForever(Error::WithKinds("EOF", {ErrorKind::EndOfData}));
  return err;
}

const Error& ErrConnectionClosed() {
  static const Error& err =
      KeepForever(Error::WithKinds("sql: connection is already closed", {ErrorKind::ConnectionClosed}));
  return err;
}

const Error& ErrCanceled() {
  static const Error& err = KeepForever(Error::WithKinds("context canceled", {ErrorKind::Canceled}));
  return err;
}

const Error& ErrDeadlineExceeded() {
  // Lists two kinds, so a caller that tests only for Timeout also catches a context's deadline.
  static const Error& err = KeepForever(
      Error::WithKinds("context deadline exceeded", {ErrorKind::DeadlineExceeded, ErrorKind::Timeout}));
  return err;
}

const Error& ErrEndOfFile() {
  static const Error& err = KeepForever(Error::WithKinds("unexpected EOF", {ErrorKind::EndOfFile}));
  return err;
}

}  // namespace platform
