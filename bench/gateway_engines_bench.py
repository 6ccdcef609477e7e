#!/usr/bin/env python3
"""Translation through a hosted engine, on loopback: a cached translation's latency next to an
uncached one (against a fake Baidu Translate answering at once), and a 5,000-character text
split into parts against that fake's per-request limit (6,000 bytes of UTF-8, as Baidu's).

Usage: bench/gateway_engines_bench.py GATEWAY_EXE [REQUESTS]   (prints one line per figure)
"""
import hashlib, http.client, http.server, json, os, socket, statistics, subprocess, sys, threading, time
import urllib.parse

exe = sys.argv[1]
requests = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
APPID, SECRET, LIMIT = "20240101000000001", "bench-secret", 6000


class FakeBaidu(http.server.BaseHTTPRequestHandler):
    """Checks what Baidu checks (signature, language, length) and answers at once."""
    protocol_version = "HTTP/1.1"
    calls, longest, refused = 0, 0, 0
    lock = threading.Lock()

    def setup(self):
        super().setup()
        # Head and body go out in two writes; without this, Nagle holds the body back
        # until the client's delayed ACK (40 ms), which would swamp every figure.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        f = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        q = f.get("q", "")
        sign = hashlib.md5((f.get("appid", "") + q + f.get("salt", "") + SECRET).encode()).hexdigest()
        with FakeBaidu.lock:
            FakeBaidu.calls += 1
            FakeBaidu.longest = max(FakeBaidu.longest, len(q.encode()))
        if sign != f.get("sign") or f.get("to") != "en":
            reply = {"error_code": "54001", "error_msg": "Invalid Sign"}
        elif len(q.encode()) > LIMIT:
            with FakeBaidu.lock:
                FakeBaidu.refused += 1
            reply = {"error_code": "54000", "error_msg": "q too long"}
        else:
            # One entry per line with text; blank lines are left out, as Baidu does.
            reply = {"from": "zh", "to": "en",
                     "trans_result": [{"src": line, "dst": "EN" + line} for line in q.split("\n") if line.strip()]}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeBaidu)
threading.Thread(target=fake.serve_forever, daemon=True).start()
fake_port = fake.server_address[1]

env = {"PATH": os.environ.get("PATH", ""), "ONDREL_GATEWAY_LISTEN": "127.0.0.1:0", "ONDREL_LLM_URL": "off",
       "ONDREL_TRANSLATOR": "baidu", "ONDREL_BAIDU_APPID": APPID, "ONDREL_BAIDU_SECRET": SECRET,
       "ONDREL_BAIDU_URL": f"http://127.0.0.1:{fake_port}"}
gw = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
port = int(gw.stdout.readline())


def timed(conn, method, path, body, headers):
    t = time.perf_counter()
    conn.request(method, path, body, headers)
    reply = conn.getresponse()
    data = reply.read()
    return (time.perf_counter() - t) * 1000, reply.status, data


def translate(conn, text):
    ms, status, data = timed(conn, "POST", "/gcloud/translate",
                             json.dumps({"content": text, "target": "en"}).encode(),
                             {"Content-Type": "application/json"})
    reply = json.loads(data)
    if status != 200 or reply.get("code") != 200:
        sys.exit(f"translation failed: {status} {data[:200]!r}")
    return ms, reply["msg"]["translatedText"]


def client(p):
    conn = http.client.HTTPConnection("127.0.0.1", p)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def figures(name, samples):
    samples = sorted(samples)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name}: median {statistics.median(samples):.3f} ms p99 {p99:.3f} ms n {len(samples)}")
    return statistics.median(samples)


try:
    conn, direct = client(port), client(fake_port)
    for i in range(50):  # warm-up, both paths
        translate(conn, f"预热 {i}")
    # The fake alone, with the same client: what any call costs before the gateway's share.
    samples = []
    for i in range(requests):
        q = f"直接 {i}"
        salt = str(i)
        form = urllib.parse.urlencode({"q": q, "from": "auto", "to": "en", "appid": APPID, "salt": salt,
                                       "sign": hashlib.md5((APPID + q + salt + SECRET).encode()).hexdigest()})
        samples.append(timed(direct, "POST", "/api/trans/vip/translate", form.encode(),
                             {"Content-Type": "application/x-www-form-urlencoded"})[0])
    figures("fake engine direct", samples)
    conn = client(port)  # a fresh keep-alive connection for each run
    calls_before = FakeBaidu.calls
    uncached = figures("uncached through gateway", [translate(conn, f"未缓存的句子 {i}")[0] for i in range(requests)])
    if FakeBaidu.calls - calls_before != requests:
        sys.exit("uncached requests did not all reach the engine")
    conn = client(port)
    translate(conn, "缓存的句子")
    calls_before = FakeBaidu.calls
    cached = figures("cached through gateway", [translate(conn, "缓存的句子")[0] for _ in range(requests)])
    print(f"engine calls during the cached run: {FakeBaidu.calls - calls_before}")
    print(f"cached / uncached median: {cached / uncached:.2f}")

    # Just under the app's 5,000-character limit: 50 paragraphs of 98 characters (mostly
    # ideographs, 3 bytes each) and the blank lines between them, about 14 KB of UTF-8.
    conn = client(port)
    runs, parts, times, correct = 20, [], [], True
    for run in range(runs):
        paragraphs = [f"{run:02d}{p:02d}" + "中" * 93 + "。" for p in range(50)]
        text = "\n\n".join(paragraphs)
        assert len(text) == 4998
        calls_before = FakeBaidu.calls
        ms, out = translate(conn, text)
        times.append(ms)
        parts.append(FakeBaidu.calls - calls_before)
        correct = correct and out == "\n\n".join("EN" + p for p in paragraphs)
    figures("5,000-char split translation", times)
    print(f"split: chars {len(text)} bytes {len(text.encode())} parts {statistics.median(parts):.0f} "
          f"longest_part_bytes {FakeBaidu.longest} refused_over_limit {FakeBaidu.refused} "
          f"joined_in_order {'yes' if correct else 'no'}")
    ok = correct and FakeBaidu.refused == 0 and FakeBaidu.longest <= LIMIT
    print(f"RESULT engines: {'PASS' if ok else 'FAIL'}")
    sys.exit(0 if ok else 1)
finally:
    gw.terminate()
    gw.wait()
    fake.shutdown()
