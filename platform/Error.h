// The error value that every layer returns. Failures travel as values, never as exceptions
// across a layer boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Identities that callers test for and that survive wrapping. BadConnection makes the SQL access
// layer discard a pooled connection; EndOfData is what a result's next-row step returns when no
// row is left. The others are the platform's own failures.
enum class ErrorKind : std::uint8_t {
  BadConnection,
  EndOfData,
  ConnectionClosed,  // the SQL access layer's "connection is already closed"
  Canceled,          // a context was cancelled
  DeadlineExceeded,  // a context's deadline passed
  Timeout,           // an I/O deadline passed
  EndOfFile,         // the peer closed the stream
  // A malformed message from the peer or a broken invariant: the running public entry point
  // reports it as a driver error with its own prefix ("Cannot open database connection: ...").
  InternalFailure,
};

class Error {
 public:
  Error() = default;  // no error

  // A plain error: a text and nothing else.
  static Error New(std::string sText) { return Error(std::move(sText), {}, {}, std::nullopt); }
  // An error that is each of the given identities.
  static Error WithKinds(std::string sText, std::vector<ErrorKind> aKinds) {
    return Error(std::move(sText), std::move(aKinds), {}, std::nullopt);
  }
  // A platform error that keeps its cause: Is() also asks the cause.
  static Error Wrap(std::string sText, Error errCause) {
    return Error(std::move(sText), {}, std::move(errCause), std::nullopt);
  }
  static Error WithCode(std::string sText, std::int64_t nCode) {
    return Error(std::move(sText), {}, {}, nCode);
  }

  explicit operator bool() const noexcept { return m_p != nullptr; }
  bool IsNil() const noexcept { return m_p == nullptr; }

  // The text; empty for no error.
  const std::string& Text() const noexcept { return m_p ? m_p->sText : Empty(); }
  // The plain form used in formatted texts: "<nil>" for no error.
  std::string String() const { return m_p ? m_p->sText : std::string("<nil>"); }

  bool Is(ErrorKind kind) const noexcept {
    for (const Rep* p = m_p.get(); p != nullptr; p = p->pCause.get()) {
      for (ErrorKind k : p->aKinds) {
        if (k == kind) return true;
      }
    }
    return false;
  }
  // The identities this error itself lists (not those of a kept cause).
  const std::vector<ErrorKind>& Kinds() const noexcept { return m_p ? m_p->aKinds : NoKinds(); }
  std::optional<std::int64_t> Code() const noexcept {
    return m_p ? m_p->nCode : std::nullopt;
  }
  Error Cause() const { return m_p ? Error(m_p->pCause) : Error(); }

  // Same object (errors are immutable and shared).
  bool SameAs(const Error& other) const noexcept { return m_p == other.m_p; }

  static const Error& None() {
    static const Error none;
    return none;
  }

 private:
  struct Rep {
    std::string sText;
    std::vector<ErrorKind> aKinds;
    std::shared_ptr<const Rep> pCause;
    std::optional<std::int64_t> nCode;
  };
  explicit Error(std::shared_ptr<const Rep> p) : m_p(std::move(p)) {}
  Error(std::string sText, std::vector<ErrorKind> aKinds, Error errCause,
        std::optional<std::int64_t> nCode)
      : m_p(std::make_shared<const Rep>(
            Rep{std::move(sText), std::move(aKinds), std::move(errCause.m_p), nCode})) {}
  static const std::string& Empty() {
    static const std::string s;
    return s;
  }
  static const std::vector<ErrorKind>& NoKinds() {
    static const std::vector<ErrorKind> v;
    return v;
  }
  std::shared_ptr<const Rep> m_p;
};

// Keeps a sentinel error for the life of the process: it is never destroyed, so a connection
// that a static destructor closes as the process exits can still report with it.
const Error& KeepForever(Error err);

// The shared sentinel errors. Each is its own identity.
const Error& ErrBadConnection();     // "driver: bad connection"
const Error& ErrEndOfData();         // "EOF"
const Error& ErrConnectionClosed();  // "sql: connection is already closed"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEndOfFile();         // "unexpected EOF"

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : m_err(std::move(err)) {}    // NOLINT: implicit by design
  Result(T value, Error err) : m_value(std::move(value)), m_err(std::move(err)) {}

  bool ok() const noexcept { return !m_err; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& err() const noexcept { return m_err; }
  T& value() & { return *m_value; }
  const T& value() const& { return *m_value; }
  T&& value() && { return std::move(*m_value); }
  bool has_value() const noexcept { return m_value.has_value(); }
  T* operator->() { return &*m_value; }
  const T* operator->() const { return &*m_value; }
  T& operator*() & { return *m_value; }
  const T& operator*() const& { return *m_value; }

 private:
  std::optional<T> m_value;
  Error m_err;
};

}  // namespace platform
