#pragma once
// Typed failures of the socket system calls: one kind per errno the call
// documents, each with a fixed English text, and (for most) a generic kind
// carrying a plain error for any other errno. Callers match on kinds; the
// texts matter only when an error is reported.
#include <optional>
#include <string>
#include <string_view>

#include "vintra_http/c/kind_error.hpp"
#include "vintra_http/utils/error.hpp"

namespace vintra_http::c::socket_error {

using utils::Error;

// ---- accept ---------------------------------------------------------------
enum class AcceptErrorKind {
  ebadf, eintr, eagain, econnaborted, efault, einval, emfile, enfile,
  enobufs, enotsock, eopnotsupp, eperm, eproto, generic,
};

class AcceptError : public KindError<AcceptError, AcceptErrorKind> {
 public:
  explicit AcceptError(Kind k, int err = 0) : KindError(k, err) {}
  static AcceptError make_generic(Error e, int err = 0) { return AcceptError(std::move(e), err); }
  // Maps errno to its kind: EWOULDBLOCK is EAGAIN, ENOMEM is ENOBUFS; an
  // errno with no kind of its own is the generic kind with its errno.
  static AcceptError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }
  // True when an accept batch goes on to the next connection: after a
  // signal, an aborted connection, or one of the network errors Linux
  // reports for a connection that failed while pending (EPROTO, EOPNOTSUPP,
  // ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, ENETUNREACH).
  bool take_next() const;

 private:
  AcceptError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

// ---- bind -----------------------------------------------------------------
enum class BindErrorKind {
  eacces, eaddrinuse, ebadf, efault, einval, eloop, enametoolong, enomem, enotsock, generic,
};

class BindError : public KindError<BindError, BindErrorKind> {
 public:
  explicit BindError(Kind k, int err = 0) : KindError(k, err) {}
  static BindError make_generic(Error e, int err = 0) { return BindError(std::move(e), err); }
  // Other errnos: "bind: An error occurred while binding the socket. Error
  // code: " and the errno's description.
  static BindError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }

 private:
  BindError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

// ---- getpeername / getsockname (no generic kind) --------------------------
enum class GetpeernameErrorKind { ebadf, efault, einval, enobufs, enotconn, enotsock };

class GetpeernameError : public KindError<GetpeernameError, GetpeernameErrorKind> {
 public:
  explicit GetpeernameError(Kind k, int err = 0) : KindError(k, err) {}
  // nullopt for an errno the call does not document.
  static std::optional<GetpeernameError> from_errno(int err);
  static std::string_view message(Kind k);
};

enum class GetsocknameErrorKind { ebadf, efault, einval, enobufs, enotsock };

class GetsocknameError : public KindError<GetsocknameError, GetsocknameErrorKind> {
 public:
  explicit GetsocknameError(Kind k, int err = 0) : KindError(k, err) {}
  static std::optional<GetsocknameError> from_errno(int err);
  static std::string_view message(Kind k);
};

// ---- recv -----------------------------------------------------------------
struct RecvEAGAINError { void write_to(std::string& out) const; };
struct RecvEBADFError { void write_to(std::string& out) const; };
struct RecvECONNREFUSEDError { void write_to(std::string& out) const; };
struct RecvEFAULTError { void write_to(std::string& out) const; };
struct RecvEINTRError { void write_to(std::string& out) const; };
struct RecvENOTCONNError { void write_to(std::string& out) const; };
struct RecvENOTSOCKError { void write_to(std::string& out) const; };

class RecvError
    : public utils::SumError<RecvEAGAINError, RecvEBADFError, RecvECONNREFUSEDError,
                             RecvEFAULTError, RecvEINTRError, RecvENOTCONNError,
                             RecvENOTSOCKError, Error> {
 public:
  using SumError::SumError;
  // Other errnos (ECONNRESET among them) are the generic member: "RecvError:
  // An error occurred while attempting to receive data from the socket.
  // Error code: " and the errno's description.
  static RecvError from_errno(int err);
};

// ---- send (matched by callers, never written out) --------------------------
struct SendEAGAINError {};
struct SendEBADFError {};
struct SendECONNREFUSEDError {};
struct SendECONNRESETError {};
struct SendEDESTADDRREQError {};
struct SendEFAULTError {};
struct SendEINTRError {};
struct SendEINVALError {};
struct SendEISCONNError {};
struct SendENOBUFSError {};
struct SendENOMEMError {};
struct SendENOTCONNError {};
struct SendENOTSOCKError {};
struct SendEOPNOTSUPPError {};

class SendError
    : public utils::SumError<SendEAGAINError, SendEBADFError, SendECONNREFUSEDError,
                             SendECONNRESETError, SendEDESTADDRREQError, SendEFAULTError,
                             SendEINTRError, SendEINVALError, SendEISCONNError,
                             SendENOBUFSError, SendENOMEMError, SendENOTCONNError,
                             SendENOTSOCKError, SendEOPNOTSUPPError, Error> {
 public:
  using SumError::SumError;
  // Other errnos (EPIPE among them; ENOTSUP is EOPNOTSUPP here) are the
  // generic member: "SendError: An error occurred while attempting to send
  // data to the socket. Error code: " and the errno's description.
  static SendError from_errno(int err);
  void write_to(std::string&) const = delete;
  std::string text() const = delete;
  Error to_error() const = delete;
};

// ---- socket ---------------------------------------------------------------
enum class SocketErrorKind {
  eacces, eafnosupport, einval, emfile, enfile, enobufs, eprotonosupport, generic,
};

class SocketError : public KindError<SocketError, SocketErrorKind> {
 public:
  explicit SocketError(Kind k, int err = 0) : KindError(k, err) {}
  static SocketError make_generic(Error e, int err = 0) { return SocketError(std::move(e), err); }
  // Other errnos: "socket: An error occurred while creating the socket.
  // Error code: " and the errno's description. ENOMEM is ENOBUFS.
  static SocketError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }

 private:
  SocketError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

// ---- setsockopt -----------------------------------------------------------
enum class SetsockoptErrorKind { ebadf, efault, einval, enoprotoopt, enotsock, generic };

class SetsockoptError : public KindError<SetsockoptError, SetsockoptErrorKind> {
 public:
  explicit SetsockoptError(Kind k, int err = 0) : KindError(k, err) {}
  static SetsockoptError make_generic(Error e, int err = 0) {
    return SetsockoptError(std::move(e), err);
  }
  static SetsockoptError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }

 private:
  SetsockoptError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

// ---- shutdown (recognised by teardown, never written out) ------------------
struct ShutdownEINVALError {};

class ShutdownError : public utils::SumError<ShutdownEINVALError, Error> {
 public:
  using SumError::SumError;
  static ShutdownError from_errno(int err);
  void write_to(std::string&) const = delete;
  std::string text() const = delete;
  Error to_error() const = delete;
};

// Fixed texts that start the generic messages built from an errno.
inline constexpr std::string_view kAcceptGenericPrefix =
    "accept: An error occurred while accepting a connection. Error code: ";
inline constexpr std::string_view kBindGenericPrefix =
    "bind: An error occurred while binding the socket. Error code: ";
inline constexpr std::string_view kRecvGenericPrefix =
    "RecvError: An error occurred while attempting to receive data from the socket. Error code: ";
inline constexpr std::string_view kSendGenericPrefix =
    "SendError: An error occurred while attempting to send data to the socket. Error code: ";
inline constexpr std::string_view kSocketGenericPrefix =
    "socket: An error occurred while creating the socket. Error code: ";
inline constexpr std::string_view kSetsockoptGenericPrefix =
    "SetsockoptError: An error occurred while setting the socket option. Error code: ";
inline constexpr std::string_view kShutdownGenericPrefix = "shutdown() failed, errno: ";

}  // namespace vintra_http::c::socket_error
