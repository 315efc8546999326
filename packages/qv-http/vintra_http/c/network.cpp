/*
 * Turns the errno of a failed address conversion into a typed kind with a fixed text. Any errno
 * without a kind of its own becomes the generic kind, which carries a plain error built from the
 * call's prefix and the errno's description.
 */
#include "vintra_http/c/network.hpp"

#include <cerrno>

#include "vintra_http/c/errno_text.hpp"

namespace vintra_http::c::network {

InetNtopError InetNtopError::from_errno(int err) {
  if (err == EAFNOSUPPORT) return InetNtopError(Kind::eafnosupport, err);
  if (err == ENOSPC) return InetNtopError(Kind::enospc, err);
  // The errno is kept alongside the generic error, so a caller can still test it.
  return make_generic(errno_text::errno_error(kInetNtopGenericPrefix, err), err);
}

std::string_view InetNtopError::message(Kind k) {
  switch (k) {
    case Kind::eafnosupport:
      return "inet_ntop Error (EAFNOSUPPORT): `*src` was not an `AF_INET` or `AF_INET6` "
             "family address.";
    case Kind::enospc:
      return "inet_ntop Error (ENOSPC): The buffer size was not large enough to store the "
             "presentation form of the address.";
    case Kind::generic: break;
  }
  // The generic kind has no fixed text here; its words live in the carried Error.
  return {};
}

InetPtonError InetPtonError::from_errno(int err) {
  // Every errno goes to the generic kind; invalid_address is never produced here.
  return make_generic(errno_text::errno_error(kInetPtonGenericPrefix, err), err);
}

std::string_view InetPtonError::message(Kind k) {
  switch (k) {
    case Kind::invalid_address: return "inet_pton Error: The input is not a valid address.";
    case Kind::generic: break;
  }
  return {};
}

}  // namespace vintra_http::c::network
