#!/usr/bin/env python3
"""What large answers, slow readers and a low descriptor limit cost ondrel-gateway, on loopback.

A fake chat back-end (in this process) answers with a 6 MB reply of two million empty objects
beside a short answer, or with 1 MiB of "&" (5 MiB as sent). Figures: the gateway's peak and
resident memory around each, with 300 readers that take the long answer from the cache and do
not read it, and after they left; then, under `ulimit -n 64`, 200 clients whose calls are under
way all leave: how soon /healthz answers, when the descriptors are back, and what the log blamed.

Usage: bench/gateway_memory_bench.py GATEWAY_EXE   (prints `figure value unit` lines)
"""
import http.server, json, os, resource, socket, socketserver, subprocess, sys, threading, time

exe = sys.argv[1]


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def do_GET(self):
        self.reply(b'{"data":[{"id":"m"}]}')

    def do_POST(self):
        text = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        answer = {"choices": [{"message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}]}
        if "many" in text:
            body = json.dumps(answer)[:-1].encode() + b',"x":[' + b",".join([b"{}"] * 2000000) + b"]}"
        elif "long" in text:
            answer["choices"][0]["message"]["content"] = "&" * (1 << 20)
            body = json.dumps(answer).encode()
        else:
            time.sleep(2)  # slow enough that every connection has a call under way
            body = json.dumps(answer).encode()
        self.reply(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


backend = Server(("127.0.0.1", 0), Backend)
threading.Thread(target=backend.serve_forever, daemon=True).start()


def start(limit=None):
    env = {"ONDREL_GATEWAY_LISTEN": "127.0.0.1:0", "ONDREL_LLM_URL": f"http://127.0.0.1:{backend.server_port}/v1",
           "ONDREL_LLM_MODEL": "m", "PATH": os.environ.get("PATH", "")}
    pre = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))) if limit else None
    gw = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=pre)
    return gw, int(gw.stdout.readline())


def status_mib(gw, field):
    with open(f"/proc/{gw.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024


def descriptors(gw):
    return len(os.listdir(f"/proc/{gw.pid}/fd"))


def send(port, path, body, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    b = json.dumps(body).encode()
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(b)}\r\n\r\n".encode() + b)
    return s


def read_reply(s):
    data = b""
    while not data.endswith(b"}") or b"\r\n\r\n" not in data:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def healthz(port, timeout=1.0):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return b'"msg":"ok"' in s.recv(65536)
    except OSError:
        return False


def settle(gw, field, seconds=5.0):
    # The lowest reading within a few seconds: memory handed back shows at once.
    low, until = status_mib(gw, field), time.time() + seconds
    while time.time() < until:
        time.sleep(0.1)
        low = min(low, status_mib(gw, field))
    return low


gw, port = start()
time.sleep(0.3)
base = status_mib(gw, "VmHWM")
print(f"baseline_hwm {base:.1f} MiB")
read_reply(send(port, "/gcloud/gpt", {"question": "many"}))
print(f"many_items_reply_peak +{status_mib(gw, 'VmHWM') - base:.1f} MiB")
print(f"many_items_reply_kept +{settle(gw, 'VmRSS') - base:.1f} MiB")
read_reply(send(port, "/gcloud/translate", {"content": "long", "target": "en"}))
readers = [send(port, "/gcloud/translate", {"content": "long", "target": "en"}, rcvbuf=4096) for _ in range(300)]
time.sleep(3)
print(f"slow_readers_300_rss +{status_mib(gw, 'VmRSS') - base:.1f} MiB")
for s in readers:
    s.close()
print(f"slow_readers_left_rss +{settle(gw, 'VmRSS') - base:.1f} MiB")
gw.terminate()
gw.communicate()

gw, port = start(limit=64)
time.sleep(0.3)
before = descriptors(gw)
clients = [send(port, "/gcloud/gpt", {"question": "q"}) for _ in range(200)]
time.sleep(1)
print(f"low_limit_descriptors_in_use {descriptors(gw)} of 64")
for s in clients:
    s.close()
t0 = time.time()
while not healthz(port) and time.time() - t0 < 60:
    time.sleep(0.05)
print(f"low_limit_healthz_after_leaving {time.time() - t0:.2f} s")
while descriptors(gw) > before and time.time() - t0 < 60:
    time.sleep(0.05)
print(f"low_limit_descriptors_back_after {time.time() - t0:.2f} s")
gw.terminate()
log = gw.communicate()[1].decode()
print(f"low_limit_log_cannot_reach {log.count('cannot reach')} lines")
print(f"low_limit_log_out_of_descriptors {log.count('out of file descriptors')} lines")
