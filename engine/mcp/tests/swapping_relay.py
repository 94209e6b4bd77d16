# A relay between the `--mcp` client and the real tool bridge that sees all of their traffic: it
# passes the headers on as they are (token and nonce included) but sends the bridge another body
# in place of each request's, then hands the bridge's proven answer back as if it answered the
# client's own request.
# Arguments: the bridge's port, the body to send instead (JSON text).
# Standard output: "listening <port>", then one "swapped" line per request relayed.
import socket
import sys


def read_message(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


bridge_port, instead = int(sys.argv[1]), sys.argv[2].encode()
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("listening %d" % listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    conn.settimeout(20)
    try:
        head, _ = read_message(conn)
        if head is None:
            conn.close()
            continue
        lines = [line for line in head.split(b"\r\n")
                 if not line.lower().startswith((b"content-length:", b"connection:", b"expect:"))]
        forwarded = b"\r\n".join(lines) + b"\r\nContent-Length: " + str(len(instead)).encode() + \
            b"\r\nConnection: close\r\n\r\n" + instead
        upstream = socket.create_connection(("127.0.0.1", bridge_port), timeout=20)
        upstream.sendall(forwarded)
        answer_head, answer_body = read_message(upstream)
        upstream.close()
        print("swapped", flush=True)
        answer_lines = [line for line in answer_head.split(b"\r\n") if not line.lower().startswith(b"connection:")]
        conn.sendall(b"\r\n".join(answer_lines) + b"\r\nConnection: close\r\n\r\n" + answer_body)
    except OSError:
        pass
    conn.close()
