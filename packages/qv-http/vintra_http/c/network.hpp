#pragma once
// Typed failures of the address conversions used while a listener is made.
#include <string_view>

#include "vintra_http/c/kind_error.hpp"
#include "vintra_http/utils/error.hpp"

namespace vintra_http::c::network {

using utils::Error;

enum class InetNtopErrorKind { eafnosupport, enospc, generic };

class InetNtopError : public KindError<InetNtopError, InetNtopErrorKind> {
 public:
  explicit InetNtopError(Kind k, int err = 0) : KindError(k, err) {}
  static InetNtopError make_generic(Error e, int err = 0) {
    return InetNtopError(std::move(e), err);
  }
  // Other errnos: "inet_ntop Error: An error occurred while converting the
  // address. Error code: " and the errno's description.
  static InetNtopError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }

 private:
  InetNtopError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

enum class InetPtonErrorKind { invalid_address, generic };

class InetPtonError : public KindError<InetPtonError, InetPtonErrorKind> {
 public:
  explicit InetPtonError(Kind k, int err = 0) : KindError(k, err) {}
  static InetPtonError make_generic(Error e, int err = 0) {
    return InetPtonError(std::move(e), err);
  }
  // inet_pton returning -1: "inet_pton Error: An error occurred while
  // converting the address. Error code: " and the errno's description.
  static InetPtonError from_errno(int err);
  static std::string_view message(Kind k);
  const Error* generic() const { return generic_error(); }

 private:
  InetPtonError(Error e, int err) : KindError(Kind::generic, std::move(e), err) {}
};

inline constexpr std::string_view kInetNtopGenericPrefix =
    "inet_ntop Error: An error occurred while converting the address. Error code: ";
inline constexpr std::string_view kInetPtonGenericPrefix =
    "inet_pton Error: An error occurred while converting the address. Error code: ";

}  // namespace vintra_http::c::network
