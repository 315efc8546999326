/*
 * Checks each canned error response byte for byte through encodes_as, with the date header written
 * as a {date} placeholder. It also checks that each factory builds a new response on every call,
 * so changing the headers or body of one result never shows up in the next.
 */
#include "vintra_http/http/common_response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "encode_test_util.hpp"

using encode_test::encodes_as;
using vintra_http::http::response::HTTPResponse;
namespace cr = vintra_http::http::common_response;

TEST(CommonResponse, EachByteForByte) {
  struct Case {
    HTTPResponse (*make)();
    std::string status;
    std::string length;
    std::string body;
  };
  // The length column is the byte count of the body. For 500, the body text differs from the
  // status phrase, so its length is 25.
  const Case cases[] = {
      {cr::BadRequest, "400 Bad Request", "11", "Bad Request"},
      {cr::PayloadTooLarge, "413 Payload Too Large", "17", "Payload Too Large"},
      {cr::URITooLong, "414 URI Too Long", "12", "URI Too Long"},
      {cr::RequestTimeout, "408 Request Timeout", "15", "Request Timeout"},
      {cr::InternalError, "500 Internal Server Error", "25", "Failed to process request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string want = "HTTP/1.1 " + c.status +
                             "\r\nserver: vintra_http\r\ndate: {date}\r\ncontent-type: text/plain\r\n"
                             "connection: keep-alive\r\ncontent-length: " +
                             c.length + "\r\n\r\n" + c.body;
    EXPECT_TRUE(encodes_as([&] { return HTTPResponse::encode(c.make()); }, want));
    // A new value on every call: changing one leaves the next untouched.
    HTTPResponse first = c.make();
    first.headers.set("x-touched", "1");
    first.body.clear();
    EXPECT_FALSE(c.make().headers.contains("x-touched"));
    EXPECT_EQ(c.make().body.size(), c.body.size());
  }
}
