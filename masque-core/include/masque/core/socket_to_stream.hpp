#pragma once
// One direction of a tunnelled TCP connection: bytes read from a socket go into a stream. A
// connection waiting for data holds no read buffer, so thousands of idle ones stay small.

#include <span>
#include <utility>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

// The calling thread's read buffer: used only between two suspensions.
using ScratchBuffer = std::span<std::uint8_t> (*)();

// Reads what `from` has without blocking into `scratch()`, waiting until it has something. The
// bytes are valid until the caller's next suspension; eof at the end of the stream. `drained`
// carries over from one call to the next: set, the socket was left empty (the last read took
// less than the buffer held), so the call waits first rather than try a read that would fail.
asio::awaitable<std::pair<SystemError, std::span<std::uint8_t>>> read_ready(asio::ip::tcp::socket& from,
                                                                            ScratchBuffer scratch, bool& drained);

class PaddedReadRoom;

// The same, read straight into `room`'s padding frames (asked for once the socket is readable):
// the frames of what was read.
asio::awaitable<std::pair<SystemError, Bytes>> read_ready(asio::ip::tcp::socket& from, PaddedReadRoom& room,
                                                          bool& drained);

// Writes all of `buffers` (advanced in place), each step first without blocking: a write that
// fits the socket's buffer, nearly every one, costs one system call and no suspension. Only what
// does not fit waits for the socket to be writable.
asio::awaitable<SystemError> write_ready(asio::ip::tcp::socket& to, std::span<asio::const_buffer> buffers);

enum class CopyEnd {
  Finished,      // the socket's end was reached and the stream finished
  ReadFailed,    // the socket failed
  SendFailed,    // the stream took no more
  FinishFailed,  // the stream could not be finished
};

// How a padding sender's reads reach its frames.
enum class PaddedReads {
  InPlace,  // straight into the frames (a PaddedReadRoom of the scratch buffer's size)
  Copied,   // into the scratch buffer, then copied into the frames
};

// Copies until the socket's end (which finishes `to`) or a failure. Each read is handed on with
// send_copy (or, in place, send_frames) before the next wait.
asio::awaitable<CopyEnd> copy_socket_to_stream(asio::ip::tcp::socket& from, TunnelSendHalf& to, ScratchBuffer scratch,
                                               PaddedReads padded = PaddedReads::InPlace);

}  // namespace masque::core
