#pragma once
// The cookie types under one short namespace.
#include "vintra_http/cookie/cookie.hpp"
#include "vintra_http/cookie/request_cookie_jar.hpp"
#include "vintra_http/cookie/response_cookie_jar.hpp"

namespace vintra_http::cookie {

using cookie::Cookie;
using cookie::ResponseCookieKey;
using request_cookie_jar::RequestCookieJar;
using response_cookie_jar::ResponseCookieJar;

}  // namespace vintra_http::cookie
