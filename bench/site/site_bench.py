#!/usr/bin/env python3
"""Loopback load on qianyuxia-site, beside nginx serving the same page.

GETs of the impressions page per second from both (wrk, the same connections
and duration), then feedback posts per second and their 99th-percentile
latency with 8 concurrent clients, every post answered only after its commit
(the per-address post limit off), then an ordinary client's page latency
while thousands of slow connections hold half a request each.
Each run is bounded (-d seconds). Neither server writes an access log.
With a PostgreSQL database (--db URI, or a throwaway server from the test
tool pg_scratch) the same post load then runs against one site instance on it
and against two instances sharing it (the clients split between them).

  site_bench.py --site build/site/qianyuxia-site [--seconds 5] [--connections 8]
                [--db postgresql://... | --pg-scratch build/tests/site/pg_scratch] [--posts-only]
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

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
  io.write(string.format("p99_us %d\nmarker_misses %d\n", latency:percentile(99), misses))
end
"""

GET_LUA = r"""
function done(summary, latency, requests)
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def wrk(url, seconds, connections, script, tmp):
    lua = os.path.join(tmp, "s.lua")
    with open(lua, "w") as f:
        f.write(script)
    threads = min(2, connections)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--timeout", "5s", "-s", lua, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    p99 = int(re.search(r"p99_us (\d+)", out).group(1))
    misses = re.search(r"marker_misses (\d+)", out)
    return dict(rps=rps, total=total, p99_ms=p99 / 1000.0, non2xx=int(non2xx.group(1)) if non2xx else 0,
                errors=errors.group(1) if errors else "", misses=int(misses.group(1)) if misses else 0)


def start_site(binary, tmp, name, sync, db=None):
    db = db or os.path.join(tmp, f"{name}.db")
    p = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--db", db, "--no-access-log", "--sync", sync,
                          "--post-limit", "off"],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, f"{name}.log"), "w"))
    line = p.stdout.readline().decode()
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        p.kill()
        raise SystemExit(f"the site did not start: {line!r}")
    return p, int(m.group(1)), db


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def start_nginx(tmp, root, port):
    conf = os.path.join(tmp, "nginx.conf")
    user = "user root root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes auto;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/cb; proxy_temp_path {tmp}/px; fastcgi_temp_path {tmp}/fc;
  uwsgi_temp_path {tmp}/uw; scgi_temp_path {tmp}/sc;
  types {{ text/html html; }}
  charset gbk;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    p = subprocess.Popen(["nginx", "-p", tmp, "-c", conf, "-e", f"{tmp}/nginx-error.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return p


class PgScratch:
    """A throwaway PostgreSQL server from the tests' pg_scratch tool."""

    def __init__(self, binary):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.p.stdout.readline().split(" ", 1)
        if first[0] != "uri":
            raise SystemExit(f"pg_scratch: {' '.join(first).strip()}")
        self.uri = first[1].strip()
        self.p.stdout.readline()  # tcp
        self.p.stdout.readline()  # passfile

    def fresh_db(self):
        self.p.stdin.write("db\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().split()
        if answer[:1] != ["db"]:
            raise SystemExit(f"pg_scratch: {' '.join(answer)}")
        return self.uri.replace("postgresql:///postgres?", f"postgresql:///{answer[1]}?")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def stored_count(binary, db):
    out = subprocess.run([binary, "feedback", "--db", db, "--format", "json"], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    return out.count('{"id":')


def pg_posts(binary, tmp, db, instances, seconds, connections, sync):
    """The post load split over `instances` sites on one database, each share
    by its own wrk at the same time; posts/s summed, p99 the worst of them."""
    before = stored_count(binary, db)
    sites = [start_site(binary, tmp, f"pg{instances}-{i}", sync, db) for i in range(instances)]
    try:
        share = max(1, connections // instances)
        with ThreadPoolExecutor(instances) as pool:
            runs = list(pool.map(lambda s: wrk(f"http://127.0.0.1:{s[1]}/list/link/add_messages.asp", seconds,
                                               share, POST_LUA, tempfile.mkdtemp(dir=tmp)), sites))
    finally:
        for site in sites:
            stop(site[0])
    return dict(rps=sum(r["rps"] for r in runs), p99_ms=max(r["p99_ms"] for r in runs),
                total=sum(r["total"] for r in runs), misses=sum(r["misses"] for r in runs),
                errors="; ".join(r["errors"] for r in runs if r["errors"]),
                stored=stored_count(binary, db) - before)


def slow_clients(port, count, requests):
    """Holds `count` connections that sent half a request head, spread over
    loopback addresses 127.0.1.x below the per-address cap, and times
    `requests` page fetches of an ordinary client, each on a new connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    half = b"GET /list/xiaohua/1.html HTTP/1.1\r\nHost: x\r\n"
    try:
        for i in range(count):
            s = socket.socket()
            s.bind((f"127.0.1.{1 + i // 50}", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(half)
            held.append(s)
        request = b"GET /list/xiaohua/1.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        times = []
        failed = 0
        for _ in range(requests):
            t0 = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=18) as c:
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
        return dict(p50_ms=times[len(times) // 2] * 1000, p99_ms=times[int(len(times) * 0.99)] * 1000,
                    failed=failed, held=alive)
    finally:
        for s in held:
            s.close()


def page_gets(args, tmp, port, procs):
    """The impressions page per second from the site and from nginx serving
    the same bytes."""
    page_path = "/list/xiaohua/1.html"

    page = urllib.request.urlopen(f"http://127.0.0.1:{port}{page_path}").read()
    root = os.path.join(tmp, "www")
    os.makedirs(os.path.join(root, "list/xiaohua"))
    with open(os.path.join(root, "list/xiaohua/1.html"), "wb") as f:
        f.write(page)
    nport = free_port()
    nginx = start_nginx(tmp, root, nport)
    procs.append(nginx)
    check = urllib.request.urlopen(f"http://127.0.0.1:{nport}{page_path}").read()
    assert check == page, "nginx serves a different page"

    s, c = args.seconds, args.connections
    g_site = wrk(f"http://127.0.0.1:{port}{page_path}", s, c, GET_LUA, tmp)
    g_nginx = wrk(f"http://127.0.0.1:{nport}{page_path}", s, c, GET_LUA, tmp)
    print(f"page GET  site : {g_site['rps']:10.0f} req/s  p99 {g_site['p99_ms']:.2f} ms  ({len(page)} bytes)")
    print(f"page GET  nginx: {g_nginx['rps']:10.0f} req/s  p99 {g_nginx['p99_ms']:.2f} ms")
    print(f"          ratio site/nginx: {g_site['rps'] / g_nginx['rps']:.2f}")
    stop(nginx)
    procs.remove(nginx)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--site", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--slow", type=int, default=5000, help="slow connections held during the latency run")
    ap.add_argument("--db", help="a PostgreSQL URI for the post runs on PostgreSQL")
    ap.add_argument("--pg-scratch", help="the pg_scratch tool: a throwaway PostgreSQL for those runs")
    ap.add_argument("--posts-only", action="store_true", help="only the post runs")
    args = ap.parse_args()
    for tool in ("wrk",) if args.posts_only else ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (QYX_BENCH_DEPS=1 scripts/deps.sh installs it)")

    tmp = tempfile.mkdtemp(prefix="qyx-site-bench-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        s, c = args.seconds, args.connections
        print(f"loopback, {os.cpu_count()} CPUs shared by server and wrk; {s}s per run, {c} connections")
        site, port, db = start_site(args.site, tmp, "site", "normal")
        procs.append(site)
        if not args.posts_only:
            page_gets(args, tmp, port, procs)
        url = f"http://127.0.0.1:{port}/list/link/add_messages.asp"
        posts = wrk(url, s, c, POST_LUA, tmp)
        stop(site)
        procs.remove(site)
        stored = sqlite3.connect(db).execute("SELECT count(*) FROM message").fetchone()[0]
        print(f"posts (synchronous=NORMAL): {posts['rps']:8.0f} posts/s  p99 {posts['p99_ms']:.2f} ms  "
              f"replies {posts['total']}, without marker {posts['misses']}, stored {stored}"
              + (f", socket errors {posts['errors']}" if posts['errors'] else ""))

        site, port, db = start_site(args.site, tmp, "site-full", "full")
        procs.append(site)
        url = f"http://127.0.0.1:{port}/list/link/add_messages.asp"
        full = wrk(url, s, c, POST_LUA, tmp)
        stop(site)
        procs.remove(site)
        stored = sqlite3.connect(db).execute("SELECT count(*) FROM message").fetchone()[0]
        print(f"posts (synchronous=FULL)  : {full['rps']:8.0f} posts/s  p99 {full['p99_ms']:.2f} ms  "
              f"replies {full['total']}, without marker {full['misses']}, stored {stored}")

        scratch = PgScratch(args.pg_scratch) if args.pg_scratch and not args.db else None
        try:
            for sync in ("normal", "full") if (args.db or scratch) else ():
                for instances in (1, 2):
                    pg_db = args.db or scratch.fresh_db()
                    r = pg_posts(args.site, tmp, pg_db, instances, s, c, sync)
                    print(f"posts (PostgreSQL, {instances} instance{'s' if instances > 1 else ' '}, --sync {sync:6}): "
                          f"{r['rps']:8.0f} posts/s  p99 {r['p99_ms']:.2f} ms  replies {r['total']}, "
                          f"without marker {r['misses']}, stored {r['stored']}"
                          + (f", socket errors {r['errors']}" if r['errors'] else ""))
        finally:
            if scratch:
                scratch.close()
        if args.posts_only:
            return 0

        site, port, db = start_site(args.site, tmp, "site-slow", "normal")
        procs.append(site)
        slow = slow_clients(port, args.slow, 500)
        stop(site)
        procs.remove(site)
        print(f"page GET beside {args.slow} slow connections: p50 {slow['p50_ms']:.2f} ms  "
              f"p99 {slow['p99_ms']:.2f} ms  failed {slow['failed']}, slow ones still held {slow['held']}")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
