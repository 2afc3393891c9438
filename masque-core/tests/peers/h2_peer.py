#!/usr/bin/python3
"""A small HTTP/2 CONNECT peer written with python3-h2, independent of our own node.

It accepts classic CONNECT and connect-udp (extended CONNECT) over TLS and echoes what it gets:
bytes back on a CONNECT stream, each DATAGRAM capsule back as a DATAGRAM capsule on a connect-udp
stream. The target host picks a scripted behaviour instead of the echo, so that one peer serves
the edge cases of the tests:

  connect-udp host   behaviour after the 200 answer
  echo               echo each DATAGRAM capsule
  two-in-one         two capsules ("one", "two") in one DATA frame
  split3             one capsule ("split") over three DATA frames
  other-type         a capsule of type 0x2
  context-1          a DATAGRAM capsule with context id 1
  half-end           half a capsule, then END_STREAM
  oversized          a capsule header announcing 2^40 bytes, then some bytes
  status-404         answer 404 instead of 200

  CONNECT host       behaviour
  echo               echo bytes; END_STREAM answered with END_STREAM
  rst                RST_STREAM (INTERNAL_ERROR) after the first DATA
  goaway             GOAWAY (PROTOCOL_ERROR) after the first DATA, then close
  close              close the TCP connection after the first DATA
  flood              after the first DATA: DATA frames beyond the client's window, written
                     past the library

With --no-alpn the TLS handshake agrees to no application protocol at all.

Prints "listening h2 127.0.0.1:PORT" once ready.
"""

import argparse
import asyncio
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings


def encode_varint(v):
    if v < 64:
        return bytes([v])
    if v < 16384:
        return (v | 0x4000).to_bytes(2, "big")
    if v < 2 ** 30:
        return (v | 0x80000000).to_bytes(4, "big")
    return (v | 0xC000000000000000).to_bytes(8, "big")


def decode_varint(buf, pos):
    if pos >= len(buf):
        return None
    n = 1 << (buf[pos] >> 6)
    if pos + n > len(buf):
        return None
    v = buf[pos] & 0x3F
    for b in buf[pos + 1:pos + n]:
        v = (v << 8) | b
    return v, pos + n


def datagram_capsule(payload, capsule_type=0):
    value = b"\x00" + payload
    return encode_varint(capsule_type) + encode_varint(len(value)) + value


class Stream:
    def __init__(self, kind, mode):
        self.kind = kind  # "tcp" or "udp"
        self.mode = mode
        self.buf = b""


class Peer(asyncio.Protocol):
    def __init__(self, extended):
        # Classic CONNECT carries no :scheme or :path, which this library would refuse.
        cfg = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                        validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.extended = extended
        self.streams = {}
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.conn.initiate_connection()
        if self.extended:
            self.conn.update_settings({h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1})
        self.flush()

    def send(self, sid, data, end_stream=False):
        # One capsule may span several DATA frames.
        step = self.conn.max_outbound_frame_size
        for off in range(0, len(data), step):
            last = off + step >= len(data)
            self.conn.send_data(sid, data[off:off + step], end_stream=end_stream and last)
        if not data and end_stream:
            self.conn.end_stream(sid)

    def flush(self):
        data = self.conn.data_to_send()
        if data and self.transport:
            self.transport.write(data)

    def data_received(self, data):
        try:
            events = self.conn.receive_data(data)
        except Exception as e:  # a protocol error ends the connection
            print("protocol error:", e, file=sys.stderr, flush=True)
            self.flush()
            self.transport.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                self.on_request(ev.stream_id, dict(ev.headers))
            elif isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if self.on_data(ev.stream_id, ev.data):
                    return
            elif isinstance(ev, h2.events.StreamEnded):
                st = self.streams.get(ev.stream_id)
                if st and st.kind == "tcp" and st.mode == "echo":
                    self.conn.end_stream(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.streams.pop(ev.stream_id, None)
        self.flush()

    def on_request(self, sid, headers):
        method = headers.get(b":method")
        protocol = headers.get(b":protocol")
        if method != b"CONNECT":
            self.conn.send_headers(sid, [(b":status", b"405")], end_stream=True)
            return
        if protocol == b"connect-udp":
            parts = headers.get(b":path", b"").decode().strip("/").split("/")
            mode = parts[2] if len(parts) == 4 else "bad-path"
            if mode == "status-404" or mode == "bad-path":
                self.conn.send_headers(sid, [(b":status", b"404")], end_stream=True)
                return
            self.streams[sid] = Stream("udp", mode)
            self.conn.send_headers(sid, [(b":status", b"200")])
            self.script_udp(sid, mode)
            return
        authority = headers.get(b":authority", b"").decode()
        mode = authority.rsplit(":", 1)[0]
        self.streams[sid] = Stream("tcp", mode)
        self.conn.send_headers(sid, [(b":status", b"200")])


    def script_udp(self, sid, mode):
        if mode == "two-in-one":
            self.conn.send_data(sid, datagram_capsule(b"one") + datagram_capsule(b"two"))
        elif mode == "split3":
            c = datagram_capsule(b"split")
            self.conn.send_data(sid, c[:1])
            self.flush()
            self.conn.send_data(sid, c[1:4])
            self.flush()
            self.conn.send_data(sid, c[4:])
        elif mode == "other-type":
            self.conn.send_data(sid, datagram_capsule(b"x", capsule_type=2))
        elif mode == "context-1":
            self.conn.send_data(sid, encode_varint(0) + encode_varint(2) + b"\x01A")
        elif mode == "half-end":
            self.conn.send_data(sid, datagram_capsule(b"complete") + datagram_capsule(b"half")[:3],
                                end_stream=True)
        elif mode == "oversized":
            self.conn.send_data(sid, encode_varint(0) + encode_varint(2 ** 40) + b"\x00" * 1000)
            self.flush()
            self.pump_oversized(sid)

    def pump_oversized(self, sid):
        # Keep feeding the announced capsule while the stream's window allows.
        if sid not in self.streams:
            return
        try:
            room = min(self.conn.local_flow_control_window(sid), 16384)
        except Exception:
            return
        if room > 0:
            self.conn.send_data(sid, b"\x00" * room)
            self.flush()
        asyncio.get_event_loop().call_later(0.01, self.pump_oversized, sid)

    def on_data(self, sid, data):
        st = self.streams.get(sid)
        if st is None:
            return False
        if st.kind == "tcp":
            if st.mode == "rst":
                self.conn.reset_stream(sid, error_code=2)
            elif st.mode == "goaway":
                self.conn.close_connection(error_code=1)
                self.flush()
                self.transport.close()
                return True
            elif st.mode == "flood":
                self.flush()
                # 40 full frames (640 KiB) whatever the client's windows say.
                frame = (16384).to_bytes(3, "big") + b"\x00\x00" + sid.to_bytes(4, "big")
                self.transport.write((frame + b"\x00" * 16384) * 40)
            elif st.mode == "close":
                self.transport.close()
                return True
            else:
                self.send(sid, data)
            return False
        st.buf += data
        while True:
            t = decode_varint(st.buf, 0)
            if t is None:
                break
            n = decode_varint(st.buf, t[1])
            if n is None or n[1] + n[0] > len(st.buf):
                break
            value = st.buf[n[1]:n[1] + n[0]]
            st.buf = st.buf[n[1] + n[0]:]
            if t[0] == 0 and value[:1] == b"\x00":
                self.send(sid, datagram_capsule(value[1:]))
        return False

    def connection_lost(self, exc):
        self.transport = None


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--no-extended-connect", action="store_true")
    ap.add_argument("--no-alpn", action="store_true", help="agree to no application protocol")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(args.cert, args.key)
    if not args.no_alpn:
        ctx.set_alpn_protocols(["h2"])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Peer(not args.no_extended_connect), "127.0.0.1", 0,
                                      ssl=ctx)
    port = server.sockets[0].getsockname()[1]
    print(f"listening h2 127.0.0.1:{port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
