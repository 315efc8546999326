#pragma once
// The fixed error responses the loop sends on its own. Each says
// "connection: keep-alive"; the loop closes the connection regardless.
#include "vintra_http/http/response.hpp"

namespace vintra_http::http::common_response {

using response::HTTPResponse;

HTTPResponse BadRequest();       // 400 "Bad Request"
HTTPResponse PayloadTooLarge();  // 413 "Payload Too Large"
HTTPResponse URITooLong();       // 414 "URI Too Long"
HTTPResponse RequestTimeout();   // 408 "Request Timeout"
HTTPResponse InternalError();    // 500, body "Failed to process request"
HTTPResponse NotImplemented();   // 501 "Not Implemented"

}  // namespace vintra_http::http::common_response
