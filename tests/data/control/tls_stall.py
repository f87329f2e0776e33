# A WebSocket client on a TLS port that sends half of a TLS record and then
# waits: python3 tls_stall.py PORT. Prints "PORT 1" once it has stalled (the
# line a test waits for), then holds the connection until it is stopped.
import socket, ssl, sys, time

port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing)
sock = socket.create_connection(("127.0.0.1", port))

def pump():
    data = outgoing.read()
    if data:
        sock.sendall(data)

def feed():
    data = sock.recv(65536)
    if not data:
        sys.exit(1)
    incoming.write(data)

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        pump()
        feed()
pump()
tls.write(b"GET /stall HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
pump()
reply = b""
while b"\r\n\r\n" not in reply:
    try:
        reply += tls.read(4096)
    except ssl.SSLWantReadError:
        feed()
# A masked text frame "stall", of which only half the TLS record goes out.
tls.write(bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(c ^ [1, 2, 3, 4][i % 4] for i, c in enumerate(b"stall")))
record = outgoing.read()
sock.sendall(record[: len(record) // 2])
print("PORT 1", flush=True)
time.sleep(30)
