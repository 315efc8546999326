/*
 * Maps the errno of each socket call to a typed error. Kind-based classes (accept, bind,
 * getpeername, getsockname, socket, setsockopt) pair an enum kind with a fixed text from message,
 * and most of them fold any other errno into a generic kind that carries a plain error built from
 * a prefix. recv, send and shutdown instead return a sum of empty member structs plus an Error
 * member, so a caller matches on the member type. from_errno is the only place where errno values
 * are sorted; take_next and the texts read only the kind, or for generic accept errors the stored
 * errno.
 */
#include "vintra_http/c/socket_error.hpp"

#include <cerrno>

#include "vintra_http/c/errno_text.hpp"

namespace vintra_http::c::socket_error {

using errno_text::errno_error;

// ---- accept ---------------------------------------------------------------
AcceptError AcceptError::from_errno(int err) {
  using K = Kind;
  // EAGAIN and EWOULDBLOCK may be the same number, so they cannot both be case labels; testing
  // them before the switch handles either platform.
  if (err == EAGAIN || err == EWOULDBLOCK) return AcceptError(K::eagain, err);
  switch (err) {
    case EBADF: return AcceptError(K::ebadf, err);
    case EINTR: return AcceptError(K::eintr, err);
    case ECONNABORTED: return AcceptError(K::econnaborted, err);
    case EPROTO: return AcceptError(K::eproto, err);
    case EOPNOTSUPP: return AcceptError(K::eopnotsupp, err);
    case EFAULT: return AcceptError(K::efault, err);
    case EINVAL: return AcceptError(K::einval, err);
    case EMFILE: return AcceptError(K::emfile, err);
    case ENFILE: return AcceptError(K::enfile, err);
    // ENOMEM is folded into the enobufs kind; the original errno is still stored.
    case ENOBUFS:
    case ENOMEM: return AcceptError(K::enobufs, err);
    case ENOTSOCK: return AcceptError(K::enotsock, err);
    case EPERM: return AcceptError(K::eperm, err);
    // The errno is kept with the generic error so that take_next can still look at it.
    default: return make_generic(errno_error(kAcceptGenericPrefix, err), err);
  }
}

// Decides, only from the kind and for generic errors the stored errno, whether an accept loop
// keeps going after this failure.
bool AcceptError::take_next() const {
  switch (kind()) {
    case Kind::eintr:
    case Kind::econnaborted:
    case Kind::eproto:
    case Kind::eopnotsupp: return true;
    case Kind::generic:
      // These network errnos have no kind of their own, so they arrive as generic and are picked
      // out by errno. For example, ENETUNREACH goes from from_errno to generic, and take_next
      // gives true.
      switch (sys_errno()) {
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH: return true;
        default: return false;
      }
    // Every other kind, eagain and emfile among them, gives false and ends the batch.
    default: return false;
  }
}

std::string_view AcceptError::message(Kind k) {
  switch (k) {
    case Kind::ebadf: return "accept (EBADF): socket is not a valid descriptor.";
    case Kind::eintr:
      return "accept (EINTR): The system call was interrupted by a signal that was caught "
             "before a valid connection arrived.";
    case Kind::eagain:
      return "accept (EAGAIN/EWOULDBLOCK): The socket is marked nonblocking and no "
             "connections are present to be accepted.";
    case Kind::econnaborted: return "accept (ECONNABORTED): A connection has been aborted.";
    case Kind::efault:
      return "accept (EFAULT): The address argument is not in a writable part of the user "
             "address space.";
    case Kind::einval:
      return "accept (EINVAL): Socket is not listening for connections, or address_len is "
             "invalid.";
    case Kind::emfile:
      return "accept (EMFILE): The per-process limit of open file descriptors has been reached.";
    case Kind::enfile:
      return "accept (ENFILE): The system limit on the total number of open files has been "
             "reached.";
    case Kind::enobufs: return "accept (ENOBUFS): Not enough free memory.";
    case Kind::enotsock:
      return "accept (ENOTSOCK): socket is a descriptor for a file, not a socket.";
    case Kind::eopnotsupp:
      return "accept (EOPNOTSUPP): The referenced socket is not of type SOCK_STREAM.";
    case Kind::eperm: return "accept (EPERM): Firewall rules forbid connection.";
    case Kind::eproto: return "accept (EPROTO): Protocol error.";
    case Kind::generic: break;
  }
  // The generic kind has no fixed text; the carried Error supplies its words.
  return {};
}

// ---- bind -----------------------------------------------------------------
BindError BindError::from_errno(int err) {
  using K = Kind;
  // Each errno bind documents gets its own kind; all others fall to the generic kind with the
  // errno kept.
  switch (err) {
    case EACCES: return BindError(K::eacces, err);
    case EADDRINUSE: return BindError(K::eaddrinuse, err);
    case EBADF: return BindError(K::ebadf, err);
    case EFAULT: return BindError(K::efault, err);
    case EINVAL: return BindError(K::einval, err);
    case ELOOP: return BindError(K::eloop, err);
    case ENAMETOOLONG: return BindError(K::enametoolong, err);
    case ENOMEM: return BindError(K::enomem, err);
    case ENOTSOCK: return BindError(K::enotsock, err);
    default: return make_generic(errno_error(kBindGenericPrefix, err), err);
  }
}

std::string_view BindError::message(Kind k) {
  switch (k) {
    case Kind::eacces:
      return "bind (EACCES): The address is protected, and the user is not the superuser.";
    case Kind::eaddrinuse: return "bind (EADDRINUSE): The given address is already in use.";
    case Kind::ebadf: return "bind (EBADF): socket is not a valid descriptor.";
    case Kind::efault:
      return "bind (EFAULT): address points outside the user's accessible address space.";
    case Kind::einval: return "bind (EINVAL): The socket is already bound to an address.";
    case Kind::eloop:
      return "bind (ELOOP): Too many symbolic links were encountered in resolving address.";
    case Kind::enametoolong: return "bind (ENAMETOOLONG): address is too long.";
    case Kind::enomem: return "bind (ENOMEM): Insufficient kernel memory was available.";
    case Kind::enotsock:
      return "bind (ENOTSOCK): socket is a descriptor for a file, not a socket.";
    case Kind::generic: break;
  }
  return {};
}

// ---- getpeername / getsockname --------------------------------------------
std::optional<GetpeernameError> GetpeernameError::from_errno(int err) {
  using K = Kind;
  // No generic kind exists here, so an errno outside the list yields nullopt and the caller must
  // handle that case itself.
  switch (err) {
    case EBADF: return GetpeernameError(K::ebadf, err);
    case EFAULT: return GetpeernameError(K::efault, err);
    case EINVAL: return GetpeernameError(K::einval, err);
    case ENOBUFS: return GetpeernameError(K::enobufs, err);
    case ENOTCONN: return GetpeernameError(K::enotconn, err);
    case ENOTSOCK: return GetpeernameError(K::enotsock, err);
    default: return std::nullopt;
  }
}

// The switch names every kind; the empty return is reached only by a value outside the enum.
std::string_view GetpeernameError::message(Kind k) {
  switch (k) {
    case Kind::ebadf: return "getpeername (EBADF): socket is not a valid descriptor.";
    case Kind::efault:
      return "getpeername (EFAULT): The address argument points to memory not in a valid "
             "part of the process address space.";
    case Kind::einval: return "getpeername (EINVAL): address_len is invalid (e.g., is negative).";
    case Kind::enobufs:
      return "getpeername (ENOBUFS): Insufficient resources were available in the system to "
             "perform the operation.";
    case Kind::enotconn: return "getpeername (ENOTCONN): The socket is not connected.";
    case Kind::enotsock: return "getpeername (ENOTSOCK): The argument socket is not a socket.";
  }
  return {};
}

std::optional<GetsocknameError> GetsocknameError::from_errno(int err) {
  using K = Kind;
  // Unlike getpeername there is no enotconn kind, so ENOTCONN gives nullopt here.
  switch (err) {
    case EBADF: return GetsocknameError(K::ebadf, err);
    case EFAULT: return GetsocknameError(K::efault, err);
    case EINVAL: return GetsocknameError(K::einval, err);
    case ENOBUFS: return GetsocknameError(K::enobufs, err);
    case ENOTSOCK: return GetsocknameError(K::enotsock, err);
    default: return std::nullopt;
  }
}

std::string_view GetsocknameError::message(Kind k) {
  switch (k) {
    case Kind::ebadf: return "getsockname (EBADF): socket is not a valid descriptor.";
    case Kind::efault:
      return "getsockname (EFAULT): The address argument points to memory not in a valid "
             "part of the process address space.";
    case Kind::einval: return "getsockname (EINVAL): address_len is invalid (e.g., is negative).";
    case Kind::enobufs:
      return "getsockname (ENOBUFS): Insufficient resources were available in the system to "
             "perform the operation.";
    case Kind::enotsock:
      return "getsockname (ENOTSOCK): The argument socket is a file, not a socket.";
  }
  return {};
}

// ---- recv -----------------------------------------------------------------
void RecvEAGAINError::write_to(std::string& out) const {
  // Each write_to appends its fixed text to out and leaves what was already there in place.
  out += "recv (EAGAIN/EWOULDBLOCK): The socket is marked nonblocking and the receive "
         "operation would block.";
}
void RecvEBADFError::write_to(std::string& out) const {
  out += "recv (EBADF): The argument socket is an invalid descriptor.";
}
void RecvECONNREFUSEDError::write_to(std::string& out) const {
  out += "recv (ECONNREFUSED): The remote host refused to allow the network connection.";
}
void RecvEFAULTError::write_to(std::string& out) const {
  out += "recv (EFAULT): buffer points outside the process's address space.";
}
void RecvEINTRError::write_to(std::string& out) const {
  out += "recv (EINTR): The receive was interrupted by delivery of a signal before any data "
         "were available.";
}
void RecvENOTCONNError::write_to(std::string& out) const {
  out += "recv (ENOTCONN): The socket is not connected.";
}
void RecvENOTSOCKError::write_to(std::string& out) const {
  out += "recv (ENOTSOCK): The file descriptor is not associated with a socket.";
}

RecvError RecvError::from_errno(int err) {
  // Returning a member struct builds the sum through its inherited constructors; EAGAIN is again
  // tested before the switch, since it may equal EWOULDBLOCK.
  if (err == EAGAIN || err == EWOULDBLOCK) return RecvEAGAINError{};
  switch (err) {
    case EBADF: return RecvEBADFError{};
    case ECONNREFUSED: return RecvECONNREFUSEDError{};
    case EFAULT: return RecvEFAULTError{};
    case EINTR: return RecvEINTRError{};
    case ENOTCONN: return RecvENOTCONNError{};
    case ENOTSOCK: return RecvENOTSOCKError{};
    // Any other errno, ECONNRESET among them, becomes the Error member with the recv prefix and
    // the errno's description.
    default: return errno_error(kRecvGenericPrefix, err);
  }
}

// ---- send -----------------------------------------------------------------
SendError SendError::from_errno(int err) {
  // Same EAGAIN/EWOULDBLOCK test as recv; unlike recv, ECONNRESET has its own member here.
  if (err == EAGAIN || err == EWOULDBLOCK) return SendEAGAINError{};
  switch (err) {
    case EBADF: return SendEBADFError{};
    case ECONNREFUSED: return SendECONNREFUSEDError{};
    case ECONNRESET: return SendECONNRESETError{};
    case EDESTADDRREQ: return SendEDESTADDRREQError{};
    case EFAULT: return SendEFAULTError{};
    case EINTR: return SendEINTRError{};
    case EINVAL: return SendEINVALError{};
    case EISCONN: return SendEISCONNError{};
    case ENOBUFS: return SendENOBUFSError{};
    // ENOMEM keeps its own member here rather than being folded into ENOBUFS.
    case ENOMEM: return SendENOMEMError{};
    case ENOTCONN: return SendENOTCONNError{};
    case ENOTSOCK: return SendENOTSOCKError{};
    case EOPNOTSUPP: return SendEOPNOTSUPPError{};
    // EPIPE, which MSG_NOSIGNAL turns a closed peer into, lands here as the Error member.
    default: return errno_error(kSendGenericPrefix, err);
  }
}

// ---- socket ---------------------------------------------------------------
SocketError SocketError::from_errno(int err) {
  using K = Kind;
  // Kinds follow the errnos socket() documents; ENOMEM shares enobufs, as it does for accept.
  switch (err) {
    case EACCES: return SocketError(K::eacces, err);
    case EAFNOSUPPORT: return SocketError(K::eafnosupport, err);
    case EINVAL: return SocketError(K::einval, err);
    case EMFILE: return SocketError(K::emfile, err);
    case ENFILE: return SocketError(K::enfile, err);
    case ENOBUFS:
    case ENOMEM: return SocketError(K::enobufs, err);
    case EPROTONOSUPPORT: return SocketError(K::eprotonosupport, err);
    // An undocumented errno keeps its number in the generic kind.
    default: return make_generic(errno_error(kSocketGenericPrefix, err), err);
  }
}

std::string_view SocketError::message(Kind k) {
  switch (k) {
    case Kind::eacces:
      return "socket (EACCES): Permission to create a socket of the specified type and/or "
             "protocol is denied.";
    case Kind::eafnosupport:
      return "socket (EAFNOSUPPORT): The implementation does not support the specified "
             "address family.";
    case Kind::einval:
      return "socket (EINVAL): Invalid flags in type, unknown protocol, or protocol family "
             "not available.";
    case Kind::emfile:
      return "socket (EMFILE): The per-process limit on the number of open file descriptors "
             "has been reached.";
    case Kind::enfile:
      return "socket (ENFILE): The system-wide limit on the total number of open files has "
             "been reached.";
    case Kind::enobufs:
      return "socket (ENOBUFS): Insufficient memory is available. The socket cannot be "
             "created until sufficient resources are freed.";
    case Kind::eprotonosupport:
      return "socket (EPROTONOSUPPORT): The protocol type or the specified protocol is not "
             "supported within this domain.";
    case Kind::generic: break;
  }
  return {};
}

// ---- setsockopt -----------------------------------------------------------
SetsockoptError SetsockoptError::from_errno(int err) {
  using K = Kind;
  // The five errnos setsockopt documents each get a kind; anything else is generic with the
  // setsockopt prefix.
  switch (err) {
    case EBADF: return SetsockoptError(K::ebadf, err);
    case EFAULT: return SetsockoptError(K::efault, err);
    case EINVAL: return SetsockoptError(K::einval, err);
    case ENOPROTOOPT: return SetsockoptError(K::enoprotoopt, err);
    case ENOTSOCK: return SetsockoptError(K::enotsock, err);
    default: return make_generic(errno_error(kSetsockoptGenericPrefix, err), err);
  }
}

std::string_view SetsockoptError::message(Kind k) {
  switch (k) {
    case Kind::ebadf: return "setsockopt (EBADF): The argument socket is not a valid descriptor.";
    case Kind::efault:
      return "setsockopt (EFAULT): The argument option_value points outside the process's "
             "allocated address space.";
    case Kind::einval: return "setsockopt (EINVAL): The argument option_len is invalid.";
    case Kind::enoprotoopt:
      return "setsockopt (ENOPROTOOPT): The option is unknown at the level indicated.";
    case Kind::enotsock: return "setsockopt (ENOTSOCK): The argument socket is not a socket.";
    case Kind::generic: break;
  }
  return {};
}

// ---- shutdown -------------------------------------------------------------
ShutdownError ShutdownError::from_errno(int err) {
  // Only EINVAL gets its own member, so teardown can tell it apart; every other errno becomes a
  // plain error with the shutdown prefix.
  if (err == EINVAL) return ShutdownEINVALError{};
  return errno_error(kShutdownGenericPrefix, err);
}

}  // namespace vintra_http::c::socket_error
