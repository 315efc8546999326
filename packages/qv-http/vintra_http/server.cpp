#include "vintra_http/server.hpp"

#include <bit>

namespace vintra_http::server {

void ConnectionProvision::prepare_for_new_request(bool keep_pipelined) {
  parsed.reset();
  const auto end = static_cast<size_t>(request_end);
  if (keep_pipelined && request_end >= 1 && buffer.size() > end) {
    // A fresh list of exactly the pipelined bytes: a large request does not
    // leave its whole capacity behind for the next one.
    Bytes rest(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.end());
    buffer.swap(rest);
  } else {
    buffer.clear();
  }
  // recv_chunk keeps its length: it is only ever a receive target, and
  // sizing it again would zero its bytes on every request.
  body.reset();
  peer_gone = false;
  chunked_decoder = http::chunked::HTTPChunkedDecoder{};
  state = 0;
  header_scan_from = 0;
  request_end = 0;
  close_after = false;
  log_method.clear();
  log_path.clear();
  log_status = 0;
  file_sent = 0;
}

void ProvisionError::write_to(std::string& out) const {
  out.append("ProvisionError: Connection provision pool exhausted");
}

ProvisionPool::ProvisionPool(int64_t capacity, const server_config::ServerConfig& config)
    : provisions(capacity < 0 ? 0 : capacity), capacity_(capacity < 0 ? 0 : capacity),
      buffer_size_(config.buffer_size) {
  for (int64_t i = 0; i < capacity_; ++i) provisions.append(ConnectionProvision{});
  word_count_ = (capacity_ + 63) / 64;
  free_bits_.assign(static_cast<size_t>(word_count_), ~uint64_t{0});
  if (int64_t r = capacity_ % 64; r != 0) free_bits_.back() = ~uint64_t{0} << (64 - r);
}

utils::Result<int64_t, ProvisionError> ProvisionPool::borrow() {
  for (int64_t k = 0; k < word_count_; ++k) {
    uint64_t w = free_bits_[static_cast<size_t>(k)];
    if (w == 0) continue;
    int b = std::countl_zero(w);
    free_bits_[static_cast<size_t>(k)] = w & ~(uint64_t{1} << (63 - b));
    int64_t slot = 64 * k + b;
    ConnectionProvision& p = provisions[slot];
    if (p.recv_chunk.capacity() == 0) {
      const auto n = static_cast<size_t>(buffer_size_ > 0 ? buffer_size_ : 1);
      p.buffer.reserve(n);
      p.recv_chunk.reserve(n);
      p.spare_outbox.reserve(n);
    }
    return slot;
  }
  return utils::Err{ProvisionError{}};
}

void ProvisionPool::release(int64_t slot) {
  free_bits_[static_cast<size_t>(slot / 64)] |= uint64_t{1} << (63 - slot % 64);
}

int64_t ProvisionPool::available_count() const {
  int64_t n = 0;
  for (uint64_t w : free_bits_) n += std::popcount(w);
  return n;
}

}  // namespace vintra_http::server
