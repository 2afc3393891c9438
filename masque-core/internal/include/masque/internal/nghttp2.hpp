#pragma once
// Small pieces shared by every nghttp2 user (the HTTP/2 tunnel client and the test node): the
// library's error category, a callback table filled with designated initialisers, owning
// pointers, header name/value pairs and DATA frames written straight from a stream's queue.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "masque/core/byte_queue.hpp"
#include "masque/core/fingerprint.hpp"

namespace masque::core::h2 {

// The nghttp2 library error space (negative NGHTTP2_ERR_* values), messages from nghttp2_strerror.
const boost::system::error_category& nghttp2_category();
inline boost::system::error_code make_error(int lib_error) { return {lib_error, nghttp2_category()}; }
// The text of an nghttp2 library error code.
std::string lib_error_text(int lib_error);
// The name of an HTTP/2 error code carried by RST_STREAM or GOAWAY ("CANCEL", "PROTOCOL_ERROR").
std::string http2_code_text(std::uint32_t code);

// The callbacks an nghttp2 user installs; unset members stay unset. Declared as
// `static constexpr Callbacks X{.on_frame_recv = ..., ...}` and turned into the library's
// object by make_callbacks.
struct Callbacks {
  nghttp2_on_begin_headers_callback on_begin_headers = nullptr;
  nghttp2_on_header_callback on_header = nullptr;
  nghttp2_on_frame_recv_callback on_frame_recv = nullptr;
  nghttp2_on_frame_send_callback on_frame_send = nullptr;
  nghttp2_on_data_chunk_recv_callback on_data_chunk_recv = nullptr;
  nghttp2_on_stream_close_callback on_stream_close = nullptr;
  nghttp2_send_data_callback send_data = nullptr;
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDeleter>;

CallbacksPtr make_callbacks(const Callbacks& table);
// The SETTINGS a client sends under `profile`, in the profile's order.
std::vector<nghttp2_settings_entry> settings_entries(const H2SettingsProfile& profile);
OptionPtr make_option();

// Appends the DATA frame nghttp2 hands to a send_data callback (its data provider answered with
// NGHTTP2_DATA_FLAG_NO_COPY): the frame header, `length` bytes taken from the front of `queue`,
// and the padding, if any. The payload goes from the queue to `out` without passing through
// nghttp2's own frame buffer.
void append_data_frame(std::vector<std::uint8_t>& out, const nghttp2_frame& frame, const std::uint8_t* framehd,
                       std::size_t length, ByteQueue& queue);

// A header field pointing at `name` and `value`, which must outlive the submit call. Neither is
// copied by nghttp2 until then. A `sensitive` field (a credential) goes out as a never-indexed
// literal: no HPACK table holds it, and proxies on the way must not index it either.
inline nghttp2_nv make_nv(std::string_view name, std::string_view value, bool sensitive = false) {
  return nghttp2_nv{
      .name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      .value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
      .namelen = name.size(),
      .valuelen = value.size(),
      .flags = static_cast<std::uint8_t>(sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE),
  };
}

inline std::string_view as_view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace masque::core::h2
