#pragma once
// Connection provisioning: one reusable record per connection slot of a loop
// and the pool that hands out the lowest free slot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vintra_http/connection.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/http/chunked.hpp"
#include "vintra_http/http/held_body.hpp"
#include "vintra_http/server_config.hpp"
#include "vintra_http/socket.hpp"
#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/owning_list.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::server {

using Bytes = std::vector<uint8_t>;

// The body of the request a connection is reading.
struct BodySpan {
  int64_t expected = 0;  // content-length; max_body while a chunked body decodes
  int64_t received = 0;  // bytes buffered (content-length) or decoded (chunked)
  int64_t start = 0;     // offset of the body in `buffer`: the head length
  bool chunked = false;
};

struct ConnectionProvision {
  Bytes buffer;      // received bytes not yet consumed (head, body, pipelined)
  Bytes recv_chunk;  // target of every receive, sized once; its length bounds one read
  std::optional<header::ParsedRequestHeaders> parsed;
  int64_t state = 0;  // a ConnState of the loop
  std::optional<BodySpan> body;
  bool peer_gone = false;
  http::chunked::HTTPChunkedDecoder chunked_decoder{};
  int64_t header_scan_from = 0;
  int64_t request_end = 0;
  int64_t requests_served = 0;
  bool close_after = false;
  std::string log_method;
  std::string log_path;
  int64_t log_status = 0;
  Bytes spare_outbox;
  int64_t file_fd = -1;
  int64_t file_offset = 0;
  int64_t file_remaining = 0;
  // A large in-memory body kept apart from the head in the outbox, and how
  // much of it is out.
  http::held_body::HeldBody body_apart;
  int64_t body_apart_sent = 0;
  int64_t file_sent = 0;  // bytes sent so far behind the head (body apart, file)
  std::string peer_address;
  int64_t peer_port = 0;

  // Clears the per-request fields. With keep_pipelined, bytes behind the
  // current request stay at the front of `buffer`.
  void prepare_for_new_request(bool keep_pipelined);
};

// The error of an exhausted pool.
struct ProvisionError {
  void write_to(std::string& out) const;
};

// How a failure of the loop reaches start-up: the text of the member held.
// Start-up builds only the plain-error member, around the error with which
// run_event_loop failed.
class ServerError
    : public utils::SumError<connection::ListenerError, ProvisionError, socket::SocketAcceptError,
                             socket::SocketRecvError, socket::FatalCloseError, utils::Error> {
 public:
  using SumError::SumError;
};

class ProvisionPool {
 public:
  ProvisionPool(int64_t capacity, const server_config::ServerConfig& config);

  // The lowest free slot, or ProvisionError when every slot is taken.
  utils::Result<int64_t, ProvisionError> borrow();
  void release(int64_t slot);
  int64_t available_count() const;

  ConnectionProvision& operator[](int64_t slot) { return provisions[slot]; }
  const ConnectionProvision& operator[](int64_t slot) const { return provisions[slot]; }
  int64_t capacity() const { return capacity_; }
  int64_t buffer_size() const { return buffer_size_; }

  utils::OwningList<ConnectionProvision> provisions;

 private:
  std::vector<uint64_t> free_bits_;
  int64_t word_count_ = 0;
  int64_t capacity_ = 0;
  int64_t buffer_size_ = 0;
};

}  // namespace vintra_http::server
