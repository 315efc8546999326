#pragma once
// The settings one event loop reads. Start-up fills the record once; the
// loop copies it and never changes it. The defaults are the values start-up
// passes for the nine fixed settings and the documented defaults of the six
// that come from options.
#include <cstdint>

namespace vintra_http::server_config {

struct ServerConfig {
  int64_t max_connections = 1024;
  int64_t max_requests_per_connection = 100;
  int64_t buffer_size = 4096;
  int64_t max_buffered_bytes = 2097152;
  int64_t max_body = 4194304;
  int64_t max_uri_length = 8192;
  int64_t max_header_bytes = 32768;
  int64_t header_timeout = 10;  // seconds; below 1 disables the check
  int64_t body_timeout = 30;    // seconds; below 1 disables the timer
  int64_t idle_timeout = 60;    // seconds; 0 = never closed for idleness
  bool access_log = false;
  bool metrics = false;
  int64_t heartbeat_ms = 15000;  // 0 = no heartbeats
  int64_t tick_ms = 0;           // below 1 = no tick
  // Response bytes not yet sent that all loops of the process may hold
  // before each closes its stalled writes.
  int64_t max_unsent_bytes = 256 * 1024 * 1024;
};

}  // namespace vintra_http::server_config
