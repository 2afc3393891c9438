// The nghttp2 helpers: the error category on nghttp2_strerror, the callback table set into nghttp2,
// DATA frames (with their padding) taken from a stream's queue, SETTINGS from a profile.
#include "masque/internal/nghttp2.hpp"

#include <new>

namespace masque::core::h2 {

namespace {

class Nghttp2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nghttp2"; }
  std::string message(int ev) const override { return nghttp2_strerror(ev); }
};

}  // namespace

const boost::system::error_category& nghttp2_category() {
  // One shared instance, since error codes keep a pointer to their category and compare by it.
  static const Nghttp2Category category;
  return category;
}

std::string lib_error_text(int lib_error) { return make_error(lib_error).message(); }

std::string http2_code_text(std::uint32_t code) { return nghttp2_http2_strerror(code); }

CallbacksPtr make_callbacks(const Callbacks& table) {
  nghttp2_session_callbacks* raw = nullptr;
  if (nghttp2_session_callbacks_new(&raw) != 0) throw std::bad_alloc();
  // Owned from here on; `raw` is only borrowed by the setters below.
  CallbacksPtr cbs(raw);
  if (table.on_begin_headers) nghttp2_session_callbacks_set_on_begin_headers_callback(raw, table.on_begin_headers);
  if (table.on_header) nghttp2_session_callbacks_set_on_header_callback(raw, table.on_header);
  if (table.on_frame_recv) nghttp2_session_callbacks_set_on_frame_recv_callback(raw, table.on_frame_recv);
  if (table.on_frame_send) nghttp2_session_callbacks_set_on_frame_send_callback(raw, table.on_frame_send);
  if (table.on_data_chunk_recv)
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, table.on_data_chunk_recv);
  if (table.on_stream_close) nghttp2_session_callbacks_set_on_stream_close_callback(raw, table.on_stream_close);
  if (table.send_data) nghttp2_session_callbacks_set_send_data_callback(raw, table.send_data);
  return cbs;
}

// `padlen` counts the pad length byte itself. With a padlen of 8, the byte 7 goes before the
// payload and seven zeros after it; with 1, a zero byte goes before it and nothing follows.
// `framehd` must hold the complete nine-byte header.
void append_data_frame(std::vector<std::uint8_t>& out, const nghttp2_frame& frame, const std::uint8_t* framehd,
                       std::size_t length, ByteQueue& queue) {
  constexpr std::size_t FRAME_HEADER = 9;
  out.insert(out.end(), framehd, framehd + FRAME_HEADER);
  const std::size_t padlen = frame.data.padlen;
  if (padlen > 0) out.push_back(static_cast<std::uint8_t>(padlen - 1));
  queue.append_to(out, length);
  if (padlen > 1) out.insert(out.end(), padlen - 1, std::uint8_t{0});
}

// Unset optional values produce no entry at all, while the initial window size is always included.
std::vector<nghttp2_settings_entry> settings_entries(const H2SettingsProfile& p) {
  std::vector<nghttp2_settings_entry> iv;
  if (p.max_concurrent_streams) iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *p.max_concurrent_streams});
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, p.initial_window_size});
  if (p.max_frame_size) iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, *p.max_frame_size});
  if (p.max_header_list_size) iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *p.max_header_list_size});
  return iv;
}

OptionPtr make_option() {
  nghttp2_option* raw = nullptr;
  if (nghttp2_option_new(&raw) != 0) throw std::bad_alloc();
  return OptionPtr(raw);
}

}  // namespace masque::core::h2
