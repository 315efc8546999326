// Arbitrary datagrams on a lane's submit channel, arbitrary published
// payloads and request paths: the tagged-datagram decoders either refuse the
// bytes or give back exactly what re-encodes to them; the data text of an
// SSE event and the internal-path check never fail.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/handler/hold.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_wsgi::handler;
  const std::span<const uint8_t> in(data, size);
  const std::vector<uint8_t> bytes(data, data + size);
  if (auto m = decode_ws_message_pool(in)) check(encode_ws_message_pool(m->slot, m->opcode, m->channel, m->payload) == bytes);
  if (auto m = decode_ws_message_exec(in)) check(encode_ws_message_exec(m->slot, m->opcode, m->payload) == bytes);
  if (auto f = decode_bus_frame_tag(in)) {
    const std::string_view payload(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    check(encode_bus_frame_tag(f->event_id, f->channel, payload) == bytes);
  }
  if (auto slot = decode_disconnect_tag(in)) check(encode_disconnect_tag(*slot) == bytes);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string data_text = qv_wsgi::hold::sse_data_text(text);
  // Data values are pieces of lines: never longer than the payload, never a CR.
  check(data_text.size() <= size);
  check(data_text.find('\r') == std::string::npos);
  const bool internal = qv_wsgi::hold::is_internal_message_path(text, {"", "/chat"});
  if (internal) check(text.find("ws") != std::string_view::npos && text.find("message") != std::string_view::npos);
  return 0;
}
