#!/usr/bin/python3
"""Opens one CONNECT stream in the four-field form (:method, :scheme, :authority, :path) through
an HTTP/2 node and checks that the target echoes a line. Prints "echo ok" on success.

  four_field_connect.py NODE_PORT CA_PEM TARGET_AUTHORITY
"""

import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events


def main():
    port, ca, authority = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                           server_hostname="node.test")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "CONNECT"), (":scheme", "https"),
                            (":authority", authority), (":path", "/")])
    sock.sendall(conn.data_to_send())
    payload = b"four fields\n"
    status = None
    got = b""
    while len(got) < len(payload):
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(b":status")
                if status == b"200":
                    conn.send_data(sid, payload)
            elif isinstance(ev, h2.events.StreamReset):
                print(f"failed: stream reset {ev.error_code}", flush=True)
                return
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                got += ev.data
        sock.sendall(conn.data_to_send())
    print("echo ok" if got == payload else f"failed: status {status} got {got!r}", flush=True)


if __name__ == "__main__":
    main()
