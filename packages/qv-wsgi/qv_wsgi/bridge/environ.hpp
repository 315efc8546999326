#pragma once
// Byte helpers of the WSGI environ: PEP 3333 carries request bytes as
// Latin-1 str (byte n is code point n), which we build by transcoding the
// bytes to UTF-8 and decoding that.
#include <string>
#include <string_view>

namespace qv_wsgi::environ {

// Appends each byte below 0x80 as is and each other byte b as the two bytes
// 0xC0 | (b >> 6), 0x80 | (b & 0x3F).
void append_latin1_as_utf8(std::string& out, std::string_view bytes);

bool _bytes_equal(std::string_view a, std::string_view b);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// Builds the CGI key of a request header name into `out`: "content-type"
// and "content-length" get no prefix, any other name "HTTP_"; "-" becomes
// "_", a-z become A-Z, bytes of 0x80 and above their Latin-1 UTF-8 form.
// Returns false for names that never reach the application: "proxy"
// (HTTP_PROXY would steer outgoing requests) and any name holding "_",
// which would share its key with the "-" spelling and let a client
// overwrite, say, X-Forwarded-For.
bool cgi_key(std::string& out, std::string_view name);

}  // namespace qv_wsgi::environ
