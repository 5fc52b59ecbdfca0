"""The loads of the site bench: wrk (kept-alive connections, or a post load),
ab (a new HTTP/1.0 connection per request), and an ordinary client beside
thousands of slow connections. Every run is bounded in seconds and counts."""

import os
import re
import socket
import subprocess
import time

POST_LUA = r"""
local counter = 0
local id = 0
local threads = {}
function setup(thread)
  id = id + 1
  thread:set("id", id)
  table.insert(threads, thread)
end
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  marker_misses = 0
end
function request()
  counter = counter + 1
  local body = "user_name=bench" .. id .. "&user_post=%C1%F4%D1%D4%20t" .. id .. "n" .. counter
  return wrk.format(nil, nil, nil, body)
end
function response(status, headers, body)
  if not string.find(body, "\193\244\209\212\179\201\185\166", 1, true) then
    marker_misses = marker_misses + 1
  end
end
function done(summary, latency, requests)
  local misses = 0
  for _, t in ipairs(threads) do misses = misses + t:get("marker_misses") end
  io.write(string.format("p50_us %d\np99_us %d\nmarker_misses %d\n", latency:percentile(50),
                         latency:percentile(99), misses))
end
"""

GET_LUA = r"""
function done(summary, latency, requests)
  io.write(string.format("p50_us %d\np99_us %d\n", latency:percentile(50), latency:percentile(99)))
end
"""

# A new connection per request from wrk's two threads: ab, single-threaded,
# runs out of CPU before either server does.
CLOSE_LUA = 'wrk.headers["Connection"] = "close"\n' + GET_LUA


def paced_lua(delay_ms):
    """Kept-alive requests, each connection waiting `delay_ms` between them:
    both servers get the same request rate, well below either's ceiling, so
    their latencies compare at the same load (unpaced, the faster server also
    takes more of the shared cores from the client)."""
    return f"function delay() return {delay_ms} end\n" + GET_LUA


def wrk(url, seconds, connections, script, tmp):
    """Requests on `connections` kept-alive connections for `seconds`."""
    lua = os.path.join(tmp, f"s{os.getpid()}-{time.monotonic_ns()}.lua")
    with open(lua, "w") as f:
        f.write(script)
    threads = min(2, connections)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--timeout", "5s", "-s", lua, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    os.unlink(lua)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    misses = re.search(r"marker_misses (\d+)", out)
    return dict(rps=float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
                total=int(re.search(r"(\d+) requests in", out).group(1)),
                p50_ms=int(re.search(r"p50_us (\d+)", out).group(1)) / 1000.0,
                p99_ms=int(re.search(r"p99_us (\d+)", out).group(1)) / 1000.0,
                non2xx=int(non2xx.group(1)) if non2xx else 0,
                errors=errors.group(1) if errors else "", misses=int(misses.group(1)) if misses else 0)


def ab(url, seconds, connections, tmp):
    """A new HTTP/1.0 connection per request (the program's own traffic: one
    connection for the page, one for the visit), `connections` at a time."""
    csv = os.path.join(tmp, f"ab{os.getpid()}-{time.monotonic_ns()}.csv")
    # -t before -n: -t alone caps the count at 50 000.
    run = subprocess.run(["ab", "-q", "-r", "-s", "5", "-t", str(seconds), "-n", "10000000", "-c", str(connections),
                          "-e", csv, url], capture_output=True, text=True, timeout=seconds + 30)
    out = run.stdout
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    if not rps:
        raise SystemExit(f"ab failed: {run.stderr.strip() or out[-400:]}")
    percent = {}
    with open(csv) as f:
        for line in f.readlines()[1:]:
            p, ms = line.strip().split(",")
            percent[int(p)] = float(ms)
    os.unlink(csv)
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return dict(rps=float(rps.group(1)), total=int(re.search(r"Complete requests:\s+(\d+)", out).group(1)),
                p50_ms=percent[50], p99_ms=percent[99], non2xx=int(non2xx.group(1)) if non2xx else 0,
                errors=f"failed {failed.group(1)}" if failed and failed.group(1) != "0" else "", misses=0)


def _source_address(i, per_address):
    """127.1.x.y, `per_address` connections each: below any per-address cap."""
    n = i // per_address
    return f"127.1.{n // 250}.{n % 250 + 1}"


def slow_clients(port, count, requests, path, budget_s=60, per_address=50):
    """Holds `count` connections that sent half a request head and times
    `requests` page fetches of an ordinary client, each on a new connection.
    A fetch not answered within 5 s counts as failed; the fetches stop when
    `budget_s` is spent (the rest count as failed)."""
    held = []
    half = f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode()
    try:
        t_open = time.monotonic()
        for i in range(count):
            s = socket.socket()
            s.bind((_source_address(i, per_address), 0))
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(half)
            except OSError:
                s.close()
                continue
            held.append(s)
        opened_s = time.monotonic() - t_open
        request = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        times = []
        failed = 0
        deadline = time.monotonic() + budget_s
        for _ in range(requests):
            if time.monotonic() > deadline:
                failed += 1
                continue
            t0 = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(request)
                    got = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                if not got.startswith(b"HTTP/1.1 200"):
                    failed += 1
            except OSError:
                failed += 1
            times.append(time.monotonic() - t0)
        alive = 0
        for s in held:
            s.setblocking(False)
            try:
                alive += s.recv(1) != b""
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        times.sort()
        pick = lambda q: times[min(len(times) - 1, int(len(times) * q))] * 1000 if times else float("nan")
        return dict(p50_ms=pick(0.5), p99_ms=pick(0.99), failed=failed, opened=len(held), held=alive,
                    opened_s=opened_s)
    finally:
        for s in held:
            s.close()
