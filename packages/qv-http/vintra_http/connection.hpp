#pragma once
// The failure of making a listening socket. Its four own variants write a
// "ListenerError: " text; a member writes its own text and nothing more.
#include <string>
#include <string_view>

#include "vintra_http/c/socket_error.hpp"
#include "vintra_http/socket.hpp"
#include "vintra_http/utils/error.hpp"

namespace vintra_http::connection {

struct AddressParseError {
  void write_to(std::string& out) const { out += "ListenerError: Failed to parse listen address"; }
};
struct SocketCreationError {
  void write_to(std::string& out) const { out += "ListenerError: Failed to create socket"; }
};
struct BindFailedError {
  void write_to(std::string& out) const { out += "ListenerError: Failed to bind socket to address"; }
};
struct ListenFailedError {
  void write_to(std::string& out) const { out += "ListenerError: Failed to listen on socket"; }
};

class ListenerError
    : public utils::SumError<AddressParseError, SocketCreationError, BindFailedError,
                             ListenFailedError, c::socket_error::SocketError,
                             socket::SocketBindError, utils::Error> {
 public:
  using SumError::SumError;
  // The generic member for an errno: "ListenerError: An error occurred while
  // making the listening socket. Error code: " and the errno's description.
  static ListenerError from_errno(int err);
};

inline constexpr std::string_view kListenerGenericPrefix =
    "ListenerError: An error occurred while making the listening socket. Error code: ";

}  // namespace vintra_http::connection
