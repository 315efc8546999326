#pragma once
// A socket record with its teardown, the typed close failure, and the
// socket-level errors that combine the call-level ones of one operation.
#include <optional>
#include <string>
#include <string_view>

#include "vintra_http/c/kind_error.hpp"
#include "vintra_http/c/network.hpp"
#include "vintra_http/c/socket_error.hpp"
#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::socket {

enum class FatalCloseErrorKind { eintr, eio, enospc_or_edquot };

class FatalCloseError : public c::KindError<FatalCloseError, FatalCloseErrorKind> {
 public:
  explicit FatalCloseError(Kind k, int err = 0) : KindError(k, err) {}
  // EINTR, EIO, ENOSPC and EDQUOT; nullopt for any other errno, which a
  // close does not report.
  static std::optional<FatalCloseError> from_errno(int err);
  static std::string_view message(Kind k);
};

// The socket was already closed.
struct SocketClosedError {
  void write_to(std::string& out) const { out += "SocketClosedError"; }
};

class SocketAcceptError
    : public utils::SumError<c::socket_error::AcceptError, c::socket_error::GetpeernameError,
                             SocketClosedError, c::network::InetNtopError> {
 public:
  using SumError::SumError;
};

class SocketRecvError : public utils::SumError<c::socket_error::RecvError, SocketClosedError> {
 public:
  using SumError::SumError;
};

class SocketGetsocknameError
    : public utils::SumError<c::socket_error::GetsocknameError, SocketClosedError,
                             c::network::InetNtopError> {
 public:
  using SumError::SumError;
};

class SocketBindError
    : public utils::SumError<c::socket_error::BindError, SocketGetsocknameError,
                             c::network::InetPtonError> {
 public:
  using SumError::SumError;
};

struct Socket {
  int fd = -1;
  bool connected = false;
  bool closed = false;
  std::string local_address;
  int local_port = 0;
  std::string remote_address;
  int remote_port = 0;

  // Shuts a connected socket down (EINVAL and every other shutdown failure
  // are tolerated), closes it unless it is closed already, and releases the
  // address texts. Only EINTR, EIO, ENOSPC and EDQUOT from close are
  // reported; the socket counts as closed afterwards in every case.
  utils::Status<FatalCloseError> teardown();
};

}  // namespace vintra_http::socket
