/*
 * Pins the exact text and classification of each system-call error type in vintra_http. For a
 * table of errno values it builds the typed error with from_errno and compares the text produced
 * by every output route. Known errnos get a fixed sentence for their kind. Unknown ones fall back
 * to a generic sentence ending in the host's description of the errno, obtained from
 * describe_errno. Further tests check which errnos AcceptError treats as worth taking the next
 * connection, the order of SendError's alternatives, how wrapper errors such as SocketRecvError
 * and ListenerError pass on their member's text, and that no text holds a line end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vintra_http/c/errno_text.hpp"
#include "vintra_http/c/network.hpp"
#include "vintra_http/c/socket_error.hpp"
#include "vintra_http/connection.hpp"
#include "vintra_http/socket.hpp"

namespace {

using namespace vintra_http;
using namespace vintra_http::c::socket_error;
using c::errno_text::describe_errno;
using c::network::InetNtopError;
using c::network::InetPtonError;
using socket::FatalCloseError;

// One expected mapping: an errno and the full text its error type must produce for it.
struct Row {
  int err;
  std::string text;
};

template <class E>
void expect_table(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE("errno " + std::to_string(row.err));
    // text_of, to_error().message() and what() are three routes to the text. All three must give
    // the same string, so a type cannot print one text and throw another.
    auto e = E::from_errno(row.err);
    EXPECT_EQ(utils::text_of(e), row.text);
    EXPECT_EQ(utils::to_error(e).message(), row.text);
    EXPECT_EQ(std::string(utils::to_error(e).what()), row.text);
  }
}

// Same for the types without a generic kind: unknown errnos give nothing.
template <class E>
void expect_optional_table(const std::vector<Row>& rows, int unknown) {
  for (const auto& row : rows) {
    SCOPED_TRACE("errno " + std::to_string(row.err));
    auto e = E::from_errno(row.err);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(utils::text_of(*e), row.text);
  }
  // An errno outside the table must give an empty optional, not a generic fallback.
  EXPECT_FALSE(E::from_errno(unknown).has_value());
}

// Short alias so tables can build the expected fallback text from the host's errno description.
std::string desc(int err) { return describe_errno(err); }

TEST(ErrnoText, HostDescriptionWithoutNumber) {
  // describe_errno returns the description alone, without the number; errno_error appends that
  // description to a caller's prefix.
  EXPECT_EQ(desc(ECONNRESET), "Connection reset by peer");
  EXPECT_EQ(desc(EPIPE), "Broken pipe");
  EXPECT_EQ(c::errno_text::errno_error("pipe() failed, errno: ", EMFILE).message(),
            "pipe() failed, errno: Too many open files");
}

TEST(AcceptErrorText, EveryKindAndMapping) {
  // Prefix of AcceptError's generic fallback, completed by the host description of the errno; EIO
  // has no kind of its own and ends up here.
  const std::string g = "accept: An error occurred while accepting a connection. Error code: ";
  // EAGAIN and EWOULDBLOCK share one text, and ENOMEM reuses the ENOBUFS text, so two errnos can
  // map onto one kind.
  expect_table<AcceptError>({
      {EBADF, "accept (EBADF): socket is not a valid descriptor."},
      {EINTR, "accept (EINTR): The system call was interrupted by a signal that was caught before a valid connection arrived."},
      {EAGAIN, "accept (EAGAIN/EWOULDBLOCK): The socket is marked nonblocking and no connections are present to be accepted."},
      {EWOULDBLOCK, "accept (EAGAIN/EWOULDBLOCK): The socket is marked nonblocking and no connections are present to be accepted."},
      {ECONNABORTED, "accept (ECONNABORTED): A connection has been aborted."},
      {EFAULT, "accept (EFAULT): The address argument is not in a writable part of the user address space."},
      {EINVAL, "accept (EINVAL): Socket is not listening for connections, or address_len is invalid."},
      {EMFILE, "accept (EMFILE): The per-process limit of open file descriptors has been reached."},
      {ENFILE, "accept (ENFILE): The system limit on the total number of open files has been reached."},
      {ENOBUFS, "accept (ENOBUFS): Not enough free memory."},
      {ENOMEM, "accept (ENOBUFS): Not enough free memory."},
      {ENOTSOCK, "accept (ENOTSOCK): socket is a descriptor for a file, not a socket."},
      {EPERM, "accept (EPERM): Firewall rules forbid connection."},
      {EIO, g + desc(EIO)},
  });
  // Kinds can also be built directly from AcceptError::Kind; eopnotsupp and eproto are checked
  // that way here.
  EXPECT_EQ(utils::text_of(AcceptError(AcceptError::Kind::eopnotsupp)),
            "accept (EOPNOTSUPP): The referenced socket is not of type SOCK_STREAM.");
  EXPECT_EQ(utils::text_of(AcceptError(AcceptError::Kind::eproto)),
            "accept (EPROTO): Protocol error.");
}

TEST(AcceptErrorText, PendingNetworkFailuresTakeTheNextConnection) {
  // take_next is true for each of these errnos, and sys_errno still returns the errno that was
  // passed in.
  for (int err : {ECONNABORTED, EINTR, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
                  EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    SCOPED_TRACE(err);
    auto e = AcceptError::from_errno(err);
    EXPECT_TRUE(e.take_next());
    EXPECT_EQ(e.sys_errno(), err);
  }
  // Taking the next connection does not lose what went wrong.
  EXPECT_TRUE(AcceptError::from_errno(EPROTO).is(AcceptError::Kind::eproto));
  EXPECT_EQ(AcceptError::from_errno(EPROTO).text(), "accept (EPROTO): Protocol error.");
  EXPECT_TRUE(AcceptError::from_errno(EOPNOTSUPP).is(AcceptError::Kind::eopnotsupp));
  EXPECT_TRUE(AcceptError::from_errno(ECONNABORTED).is(AcceptError::Kind::econnaborted));
  // ENETDOWN and EHOSTUNREACH have no kind of their own. They take the generic text yet still set
  // take_next, so the retry decision does not depend on having a named kind.
  EXPECT_EQ(AcceptError::from_errno(ENETDOWN).text(),
            "accept: An error occurred while accepting a connection. Error code: " + desc(ENETDOWN));
  EXPECT_EQ(AcceptError::from_errno(EHOSTUNREACH).text(),
            "accept: An error occurred while accepting a connection. Error code: " + desc(EHOSTUNREACH));
  // Running out of descriptors or memory, a bad or non-listening socket, EAGAIN and EIO all leave
  // take_next false.
  for (int err : {EAGAIN, EMFILE, ENFILE, EBADF, EINVAL, ENOMEM, EIO}) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(AcceptError::from_errno(err).take_next());
  }
  EXPECT_TRUE(AcceptError::from_errno(EIO).is(AcceptError::Kind::generic));
  // generic() gives a pointer to the fallback error only for the generic kind, and nullptr for a
  // named kind such as ebadf.
  ASSERT_NE(AcceptError::from_errno(EIO).generic(), nullptr);
  EXPECT_EQ(AcceptError::from_errno(EBADF).generic(), nullptr);
}

TEST(BindErrorText, EveryKind) {
  // EADDRNOTAVAIL, the last row, has no BindError kind, so it takes the generic bind text.
  expect_table<BindError>({
      {EACCES, "bind (EACCES): The address is protected, and the user is not the superuser."},
      {EADDRINUSE, "bind (EADDRINUSE): The given address is already in use."},
      {EBADF, "bind (EBADF): socket is not a valid descriptor."},
      {EFAULT, "bind (EFAULT): address points outside the user's accessible address space."},
      {EINVAL, "bind (EINVAL): The socket is already bound to an address."},
      {ELOOP, "bind (ELOOP): Too many symbolic links were encountered in resolving address."},
      {ENAMETOOLONG, "bind (ENAMETOOLONG): address is too long."},
      {ENOMEM, "bind (ENOMEM): Insufficient kernel memory was available."},
      {ENOTSOCK, "bind (ENOTSOCK): socket is a descriptor for a file, not a socket."},
      {EADDRNOTAVAIL, "bind: An error occurred while binding the socket. Error code: " + desc(EADDRNOTAVAIL)},
  });
}

TEST(GetnameErrorText, EveryKind) {
  // The two name types differ in ENOTCONN: GetpeernameError has a kind for it while
  // GetsocknameError does not. So ENOTCONN is the unknown errno for getsockname, and EIO is the
  // unknown one for getpeername.
  expect_optional_table<GetpeernameError>(
      {
          {EBADF, "getpeername (EBADF): socket is not a valid descriptor."},
          {EFAULT, "getpeername (EFAULT): The address argument points to memory not in a valid part of the process address space."},
          {EINVAL, "getpeername (EINVAL): address_len is invalid (e.g., is negative)."},
          {ENOBUFS, "getpeername (ENOBUFS): Insufficient resources were available in the system to perform the operation."},
          {ENOTCONN, "getpeername (ENOTCONN): The socket is not connected."},
          {ENOTSOCK, "getpeername (ENOTSOCK): The argument socket is not a socket."},
      },
      EIO);
  expect_optional_table<GetsocknameError>(
      {
          {EBADF, "getsockname (EBADF): socket is not a valid descriptor."},
          {EFAULT, "getsockname (EFAULT): The address argument points to memory not in a valid part of the process address space."},
          {EINVAL, "getsockname (EINVAL): address_len is invalid (e.g., is negative)."},
          {ENOBUFS, "getsockname (ENOBUFS): Insufficient resources were available in the system to perform the operation."},
          {ENOTSOCK, "getsockname (ENOTSOCK): The argument socket is a file, not a socket."},
      },
      ENOTCONN);
}

TEST(RecvErrorText, EveryVariant) {
  // ECONNRESET is not a named variant. Its text starts with RecvError rather than recv and ends
  // with the host description.
  expect_table<RecvError>({
      {EAGAIN, "recv (EAGAIN/EWOULDBLOCK): The socket is marked nonblocking and the receive operation would block."},
      {EBADF, "recv (EBADF): The argument socket is an invalid descriptor."},
      {ECONNREFUSED, "recv (ECONNREFUSED): The remote host refused to allow the network connection."},
      {EFAULT, "recv (EFAULT): buffer points outside the process's address space."},
      {EINTR, "recv (EINTR): The receive was interrupted by delivery of a signal before any data were available."},
      {ENOTCONN, "recv (ENOTCONN): The socket is not connected."},
      {ENOTSOCK, "recv (ENOTSOCK): The file descriptor is not associated with a socket."},
      {ECONNRESET, "RecvError: An error occurred while attempting to receive data from the socket. Error code: Connection reset by peer"},
  });
  // The variant type is checked as well as the text: EAGAIN and EINTR get their own classes, and
  // ECONNRESET gets the generic utils::Error.
  EXPECT_TRUE(RecvError::from_errno(EAGAIN).is<RecvEAGAINError>());
  EXPECT_TRUE(RecvError::from_errno(EINTR).is<RecvEINTRError>());
  EXPECT_TRUE(RecvError::from_errno(ECONNRESET).is<utils::Error>());
}

TEST(SendErrorVariants, EveryErrnoInOrderThenGeneric) {
  // Index of the member each errno maps to, in the declared order.
  const std::vector<int> order = {EAGAIN, EBADF, ECONNREFUSED, ECONNRESET, EDESTADDRREQ,
                                  EFAULT, EINTR, EINVAL, EISCONN, ENOBUFS, ENOMEM,
                                  ENOTCONN, ENOTSOCK, EOPNOTSUPP};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // index() is the position of the active alternative, so the errno at position i of order must
    // land on alternative i.
    EXPECT_EQ(SendError::from_errno(order[i]).index(), i);
  }
  // EWOULDBLOCK joins EAGAIN and ENOTSUP joins EOPNOTSUPP, whatever their numeric values on the
  // host. EPIPE has no variant and becomes the generic error with the host description.
  EXPECT_TRUE(SendError::from_errno(EWOULDBLOCK).is<SendEAGAINError>());
  EXPECT_TRUE(SendError::from_errno(ENOTSUP).is<SendEOPNOTSUPPError>());
  auto pipe = SendError::from_errno(EPIPE);
  ASSERT_TRUE(pipe.is<utils::Error>());
  EXPECT_EQ(pipe.get_if<utils::Error>()->message(),
            "SendError: An error occurred while attempting to send data to the socket. Error code: Broken pipe");
}

TEST(SocketErrorText, EveryKind) {
  // EIO, the last row, has no SocketError kind and takes the generic socket text.
  expect_table<SocketError>({
      {EACCES, "socket (EACCES): Permission to create a socket of the specified type and/or protocol is denied."},
      {EAFNOSUPPORT, "socket (EAFNOSUPPORT): The implementation does not support the specified address family."},
      {EINVAL, "socket (EINVAL): Invalid flags in type, unknown protocol, or protocol family not available."},
      {EMFILE, "socket (EMFILE): The per-process limit on the number of open file descriptors has been reached."},
      {ENFILE, "socket (ENFILE): The system-wide limit on the total number of open files has been reached."},
      {ENOBUFS, "socket (ENOBUFS): Insufficient memory is available. The socket cannot be created until sufficient resources are freed."},
      {EPROTONOSUPPORT, "socket (EPROTONOSUPPORT): The protocol type or the specified protocol is not supported within this domain."},
      {EIO, "socket: An error occurred while creating the socket. Error code: " + desc(EIO)},
  });
}

TEST(SetsockoptErrorText, EveryKind) {
  // The fallback prefix here is SetsockoptError, unlike the setsockopt prefix of the named kinds,
  // so the expected text for EPERM spells it out.
  expect_table<SetsockoptError>({
      {EBADF, "setsockopt (EBADF): The argument socket is not a valid descriptor."},
      {EFAULT, "setsockopt (EFAULT): The argument option_value points outside the process's allocated address space."},
      {EINVAL, "setsockopt (EINVAL): The argument option_len is invalid."},
      {ENOPROTOOPT, "setsockopt (ENOPROTOOPT): The option is unknown at the level indicated."},
      {ENOTSOCK, "setsockopt (ENOTSOCK): The argument socket is not a socket."},
      {EPERM, "SetsockoptError: An error occurred while setting the socket option. Error code: " + desc(EPERM)},
  });
}

TEST(ShutdownErrorVariants, EinvalIsRecognised) {
  // ShutdownError names EINVAL but not ENOTCONN, which is carried as the generic utils::Error.
  EXPECT_TRUE(ShutdownError::from_errno(EINVAL).is<ShutdownEINVALError>());
  EXPECT_TRUE(ShutdownError::from_errno(ENOTCONN).is<utils::Error>());
}

TEST(InetErrorText, EveryKind) {
  // EINVAL has no InetNtopError kind and takes the generic conversion text.
  expect_table<InetNtopError>({
      {EAFNOSUPPORT, "inet_ntop Error (EAFNOSUPPORT): `*src` was not an `AF_INET` or `AF_INET6` family address."},
      {ENOSPC, "inet_ntop Error (ENOSPC): The buffer size was not large enough to store the presentation form of the address."},
      {EINVAL, "inet_ntop Error: An error occurred while converting the address. Error code: " + desc(EINVAL)},
  });
  // invalid_address carries no errno: it is built from the kind alone and has a fixed text. Any
  // errno passed to from_errno, EAFNOSUPPORT here, gives the generic text.
  EXPECT_EQ(utils::text_of(InetPtonError(InetPtonError::Kind::invalid_address)),
            "inet_pton Error: The input is not a valid address.");
  EXPECT_EQ(utils::text_of(InetPtonError::from_errno(EAFNOSUPPORT)),
            "inet_pton Error: An error occurred while converting the address. Error code: " +
                desc(EAFNOSUPPORT));
}

TEST(FatalCloseErrorText, EveryKind) {
  const std::string nfs =
      "close (ENOSPC or EDQUOT): On NFS, these errors are not normally reported against the first write which exceeds the available storage space, but instead against a subsequent write, fsync, or close.";
  EXPECT_EQ(nfs.size(), 196u);
  // ENOSPC and EDQUOT share one text. EBADF gives no FatalCloseError at all, so a close failing
  // with EBADF is not reported through this type.
  expect_optional_table<FatalCloseError>(
      {
          {EINTR, "close (EINTR): The close() function was interrupted by a signal."},
          {EIO, "close (EIO): An I/O error occurred while reading from or writing to the file system."},
          {ENOSPC, nfs},
          {EDQUOT, nfs},
      },
      EBADF);
}

TEST(CombinedErrorText, MembersWriteTheirOwnTextOnly) {
  using connection::ListenerError;
  using socket::SocketAcceptError;
  using socket::SocketBindError;
  using socket::SocketClosedError;
  using socket::SocketGetsocknameError;
  using socket::SocketRecvError;

  // Wrapping adds no prefix: a wrapper's text is exactly its member's text, whether the member is
  // a SocketClosedError or an errno-based error.
  EXPECT_EQ(SocketAcceptError(SocketClosedError{}).text(), "SocketClosedError");
  EXPECT_EQ(SocketRecvError(SocketClosedError{}).text(), "SocketClosedError");
  EXPECT_EQ(SocketRecvError(SocketClosedError{}).text().size(), 17u);
  EXPECT_EQ(SocketAcceptError(AcceptError::from_errno(EMFILE)).text(),
            "accept (EMFILE): The per-process limit of open file descriptors has been reached.");
  EXPECT_EQ(SocketRecvError(RecvError::from_errno(ENOTCONN)).text(),
            "recv (ENOTCONN): The socket is not connected.");

  const std::string inuse = "bind (EADDRINUSE): The given address is already in use.";
  // ListenerError holds SocketBindError, which holds BindError, and the innermost text still comes
  // out unchanged through both text() and to_error().
  ListenerError nested = SocketBindError(BindError::from_errno(EADDRINUSE));
  EXPECT_EQ(nested.text(), inuse);
  EXPECT_EQ(nested.to_error().message(), inuse);
  EXPECT_EQ(ListenerError(SocketBindError(SocketGetsocknameError(SocketClosedError{}))).text(),
            "SocketClosedError");
  EXPECT_EQ(ListenerError(SocketBindError(InetPtonError(InetPtonError::Kind::invalid_address))).text(),
            "inet_pton Error: The input is not a valid address.");
  EXPECT_EQ(ListenerError(SocketError::from_errno(EMFILE)).text(),
            "socket (EMFILE): The per-process limit on the number of open file descriptors has been reached.");

  // ListenerError's own members carry fixed texts with a ListenerError prefix. A utils::Error
  // passes through as is, and from_errno gives the generic sentence with the host description.
  const std::vector<std::pair<ListenerError, std::string>> own = {
      {connection::AddressParseError{}, "ListenerError: Failed to parse listen address"},
      {connection::SocketCreationError{}, "ListenerError: Failed to create socket"},
      {connection::BindFailedError{}, "ListenerError: Failed to bind socket to address"},
      {connection::ListenFailedError{}, "ListenerError: Failed to listen on socket"},
      {utils::Error("carried as is"), "carried as is"},
      {ListenerError::from_errno(EACCES),
       "ListenerError: An error occurred while making the listening socket. Error code: " + desc(EACCES)},
  };
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(own[i].first.text(), own[i].second);
    // The four fixed members sit at alternatives 0 to 3. The carried utils::Error and the
    // from_errno result both hold alternative 6, so from_errno produces the same alternative as a
    // plain utils::Error.
    EXPECT_EQ(own[i].first.index(), i < 4 ? i : 6);
  }
}

TEST(ErrorText, NoLineEndAnywhere) {
  std::vector<std::string> texts;
  // Every errno from 1 to 133 goes through six types whose from_errno always returns an error,
  // which covers both named kinds and the generic fallback. Each text must be non-empty and free
  // of CR and LF.
  for (int err = 1; err < 134; ++err) {
    texts.push_back(utils::text_of(AcceptError::from_errno(err)));
    texts.push_back(utils::text_of(BindError::from_errno(err)));
    texts.push_back(utils::text_of(RecvError::from_errno(err)));
    texts.push_back(utils::text_of(SocketError::from_errno(err)));
    texts.push_back(utils::text_of(SetsockoptError::from_errno(err)));
    texts.push_back(utils::text_of(InetNtopError::from_errno(err)));
  }
  for (const auto& t : texts) {
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.find('\n'), std::string::npos) << t;
    EXPECT_EQ(t.find('\r'), std::string::npos) << t;
  }
}

}  // namespace
