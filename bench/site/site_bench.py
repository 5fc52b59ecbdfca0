#!/usr/bin/env python3
"""Loopback load on qianyuxia-site, side by side with nginx.

In one run, repeated over interleaved rounds (site and nginx alternate which
goes first), each figure a ratio per round, shown as the median and the
min-max of the rounds:
  - page GETs of the site against nginx serving the same bytes, on kept-alive
    connections (wrk), the same paced to one request rate for both (their
    latencies at equal load), on a new HTTP/1.0 connection per request (ab, the
    program's real traffic) and on a new HTTP/1.1 connection per request with
    "Connection: close" (wrk: ab is single-threaded and its own CPU caps its
    rate below both servers'), at 8/64/256 clients, p50/p99 of both;
  - feedback posts sent to the instances directly against posts through the
    sample deployment (site/deploy/nginx.conf, only its folder, ports and
    nginx's own files changed), at 8 and 64 clients: one instance on SQLite
    (the proxy's cost shows most there), and two on PostgreSQL as deployed;
  - an ordinary client's page latency (a new connection per fetch) while
    10 000 slow connections each hold half a request, spread over 127.1.x.y
    below the per-address cap: the site at its default cap, the site with a
    full house (--max-connections below the slow count: it sheds), nginx.
Then, once, the post rates of the stores: SQLite (synchronous NORMAL and
FULL) and, with a PostgreSQL database (--db URI, or a throwaway server from
the test tool pg_scratch), one and two instances on it.
Every run is bounded (--seconds); neither server writes an access log.

  site_bench.py --site build/site/cli/qianyuxia-site [--seconds 3] [--rounds 3]
                [--db postgresql://... | --pg-scratch build/tests/site/pg_scratch]
                [--only get,deploy,slow,store]
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load import CLOSE_LUA, GET_LUA, POST_LUA, ab, paced_lua, slow_clients, wrk  # noqa: E402
from servers import (PgScratch, Procs, cpu_seconds, free_port, nginx_workers, raise_open_files,  # noqa: E402
                     start_deploy_nginx, start_nginx, start_site, stored_count)

PAGE = "/list/xiaohua/1.html"
POST = "/list/link/add_messages.asp"
DEPLOY_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../site/deploy/nginx.conf")


def median(xs):
    s = sorted(xs)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2


def spread(xs):
    return f"{median(xs):5.2f} [{min(xs):.2f}-{max(xs):.2f}]"


def problems(r):
    bad = [f"non-2xx {r['non2xx']}"] if r.get("non2xx") else []
    bad += [f"socket errors {r['errors']}"] if r.get("errors") else []
    bad += [f"without marker {r['misses']}"] if r.get("misses") else []
    return bad


def interleaved(rounds, cases, run):
    """{case: {side: [result per round]}}; in odd rounds the sides go in reverse."""
    out = {case: {} for case, _ in cases}
    for r in range(rounds):
        for case, sides in cases:
            for side in (sides if r % 2 == 0 else sides[::-1]):
                out[case].setdefault(side, []).append(run(case, side))
    return out


def paced_delay_ms(clients):
    """About 40 000 requests a second from 64 clients up, 8 000 from 8."""
    return max(1, round(clients / 40))


def gets(args, tmp, procs):
    # Every client comes from 127.0.0.1: no cap per address, as nginx has none.
    site, port, _ = start_site(args.site, tmp, "site-get", extra=("--max-per-address", "0"))
    procs.add(site)
    page = urllib.request.urlopen(f"http://127.0.0.1:{port}{PAGE}").read()
    root = os.path.join(tmp, "www")
    os.makedirs(os.path.join(root, "list/xiaohua"))
    with open(os.path.join(root, PAGE.lstrip("/")), "wb") as f:
        f.write(page)
    nport = free_port()
    nginx = procs.add(start_nginx(tmp, root, nport))
    assert urllib.request.urlopen(f"http://127.0.0.1:{nport}{PAGE}").read() == page, "nginx serves another page"
    ports = {"site": port, "nginx": nport}
    pids = {"site": [site.pid], "nginx": nginx_workers(nginx)}
    cases = [((mode, c), ("site", "nginx")) for mode in ("keep-alive", "paced", "per-conn", "close") for c in args.clients]

    def run(case, side):
        mode, c = case
        url = f"http://127.0.0.1:{ports[side]}{PAGE}"
        before = cpu_seconds(pids[side])
        if mode == "per-conn":
            r = ab(url, args.seconds, c, tmp)
        elif mode == "paced":
            r = wrk(url, args.seconds, c, paced_lua(paced_delay_ms(c)), tmp)
        else:
            r = wrk(url, args.seconds, c, GET_LUA if mode == "keep-alive" else CLOSE_LUA, tmp)
        r["cpu_us"] = (cpu_seconds(pids[side]) - before) / max(1, r["total"]) * 1e6
        return r

    results = interleaved(args.rounds, cases, run)
    procs.stop(nginx)
    procs.stop(site)
    print(f"\npage GET ({len(page)} bytes): req/s and latency, site/nginx per round: median [min-max]")
    print(f"{'':18}{'site req/s':>11}{'nginx req/s':>12}  {'req/s site/nginx':17}{'site p50/p99 ms':>17}"
          f"{'nginx p50/p99 ms':>18}  {'p99 site/nginx':17}CPU us/req site/nginx")
    for (mode, c), sides in results.items():
        s, n = sides["site"], sides["nginx"]
        rate = [a["rps"] / b["rps"] for a, b in zip(s, n)]
        p99 = [a["p99_ms"] / b["p99_ms"] for a, b in zip(s, n)]
        bad = sum((problems(r) for r in s + n), [])
        print(f"{mode:>10} {c:3} cl  {median([r['rps'] for r in s]):10.0f} {median([r['rps'] for r in n]):11.0f}  "
              f"{spread(rate):17}{median([r['p50_ms'] for r in s]):8.2f}/{median([r['p99_ms'] for r in s]):<7.2f}"
              f"{median([r['p50_ms'] for r in n]):10.2f}/{median([r['p99_ms'] for r in n]):<7.2f}  {spread(p99):17}"
              f"{median([r['cpu_us'] for r in s]):5.1f}/{median([r['cpu_us'] for r in n]):<5.1f}"
              + (f"  ({'; '.join(bad)})" if bad else ""))


def deploy_posts(args, tmp, procs, pg_db):
    """Posts straight to the instances against posts through the sample
    deployment in front of the same instances: two on PostgreSQL as deployed,
    else one on SQLite named by both upstream lines."""
    count = 2 if pg_db else 1
    # As site/deploy/README.md starts them: every connection comes from nginx.
    extra = ("--trust-proxy", "127.0.0.1", "--max-per-address", "0")
    sites = [start_site(args.site, tmp, f"deploy{i}", db=pg_db, extra=extra) for i in range(count)]
    for p, _, _ in sites:
        procs.add(p)
    ports = [port for _, port, _ in sites]
    www = os.path.join(tmp, "deploy-www")
    subprocess.run([args.site, "render", "--out", www], check=True, capture_output=True, timeout=60)
    nport = free_port()
    ntmp = tempfile.mkdtemp(dir=tmp)
    nginx = procs.add(start_deploy_nginx(ntmp, DEPLOY_CONF, www, nport, ports))
    cases = [(c, ("direct", "nginx")) for c in args.post_clients]
    instance_pids, nginx_pids = [p.pid for p, _, _ in sites], nginx_workers(nginx)

    def load(c, side):
        if side == "nginx":
            return wrk(f"http://127.0.0.1:{nport}{POST}", args.seconds, c, POST_LUA, tmp)
        with ThreadPoolExecutor(count) as pool:  # the clients split over the instances, all at once
            parts = list(pool.map(lambda p: wrk(f"http://127.0.0.1:{p}{POST}", args.seconds, max(1, c // count),
                                                POST_LUA, tmp), ports))
        return dict(rps=sum(r["rps"] for r in parts), p50_ms=max(r["p50_ms"] for r in parts),
                    p99_ms=max(r["p99_ms"] for r in parts), non2xx=sum(r["non2xx"] for r in parts),
                    errors="; ".join(r["errors"] for r in parts if r["errors"]),
                    misses=sum(r["misses"] for r in parts), total=sum(r["total"] for r in parts))

    def run(c, side):
        before = cpu_seconds(instance_pids), cpu_seconds(nginx_pids)
        r = load(c, side)
        r["site_us"] = (cpu_seconds(instance_pids) - before[0]) / max(1, r["total"]) * 1e6
        r["nginx_us"] = (cpu_seconds(nginx_pids) - before[1]) / max(1, r["total"]) * 1e6
        return r

    results = interleaved(args.rounds, cases, run)
    procs.stop(nginx)
    for p, _, _ in sites:
        procs.stop(p)
    store = f"{count} instances on PostgreSQL" if pg_db else "1 instance on SQLite"
    print(f"\nposts direct and through site/deploy/nginx.conf ({store}); through/direct per round: median [min-max]")
    print(f"{'':8}{'direct/s':>9}{'nginx/s':>9}  {'time per post':17}{'direct p50/p99 ms':>19}"
          f"{'nginx p50/p99 ms':>18}  {'p99 nginx/direct':17}CPU us/post: instances direct/via, nginx")
    for c, sides in results.items():
        d, n = sides["direct"], sides["nginx"]
        slower = [a["rps"] / b["rps"] for a, b in zip(d, n)]
        p99 = [b["p99_ms"] / a["p99_ms"] for a, b in zip(d, n)]
        bad = sum((problems(r) for r in d + n), [])
        print(f"{c:3} cl  {median([r['rps'] for r in d]):8.0f} {median([r['rps'] for r in n]):8.0f}  "
              f"{spread(slower):17}{median([r['p50_ms'] for r in d]):10.2f}/{median([r['p99_ms'] for r in d]):<7.2f}"
              f"{median([r['p50_ms'] for r in n]):10.2f}/{median([r['p99_ms'] for r in n]):<7.2f}  {spread(p99):17} "
              f"{median([r['site_us'] for r in d]):5.1f}/{median([r['site_us'] for r in n]):<5.1f}, "
              f"{median([r['nginx_us'] for r in n]):.1f}" + (f"  ({'; '.join(bad)})" if bad else ""))


def slow_house(args, tmp, procs):
    root = os.path.join(tmp, "slow-www")
    subprocess.run([args.site, "render", "--out", root], check=True, capture_output=True, timeout=60)
    # The held connections stay for the whole run on both: nginx waits 60 s for a head.
    sides = {"site": ("--request-timeout", "60"),
             f"site cap {args.slow // 2}": ("--request-timeout", "60", "--max-connections", str(args.slow // 2)),
             "nginx": None, "deploy sample": "deploy"}

    def run(_, side):
        started = []
        if sides[side] is None:
            port = free_port()
            started.append(start_nginx(tempfile.mkdtemp(dir=tmp), root, port, worker_connections=args.slow + 1024))
        elif sides[side] == "deploy":
            instance, iport, _ = start_site(args.site, tmp, "site-slow-deploy",
                                            extra=("--trust-proxy", "127.0.0.1", "--max-per-address", "0"))
            started.append(instance)
            port = free_port()
            started.append(start_deploy_nginx(tempfile.mkdtemp(dir=tmp), DEPLOY_CONF, root, port, [iport]))
        else:
            p, port, _ = start_site(args.site, tmp, "site-slow", extra=sides[side])
            started.append(p)
        for p in started:
            procs.add(p)
        try:
            return slow_clients(port, args.slow, args.slow_requests, PAGE)
        finally:
            for p in reversed(started):
                procs.stop(p)

    results = interleaved(args.rounds, [("slow", tuple(sides))], run)["slow"]
    print(f"\nan ordinary client's page fetch (new connection each, {args.slow_requests} per round) beside "
          f"{args.slow} slow connections: median [min-max] of the rounds")
    for side, rs in results.items():
        print(f"{side:>16}: p50 {spread([r['p50_ms'] for r in rs])} ms  p99 {spread([r['p99_ms'] for r in rs])} ms"
              f"  failed {[r['failed'] for r in rs]}, slow opened {[r['opened'] for r in rs]}, "
              f"still held {[r['held'] for r in rs]}")


def store_posts(args, tmp, procs):
    s, c = args.seconds, args.post_clients[0]
    for sync in ("normal", "full"):
        site, port, db = start_site(args.site, tmp, f"store-{sync}", sync)
        procs.add(site)
        r = wrk(f"http://127.0.0.1:{port}{POST}", s, c, POST_LUA, tmp)
        procs.stop(site)
        stored = sqlite3.connect(db).execute("SELECT count(*) FROM message").fetchone()[0]
        print(f"posts (SQLite, --sync {sync:6}, {c} clients): {r['rps']:8.0f} posts/s  p99 {r['p99_ms']:.2f} ms  "
              f"replies {r['total']}, stored {stored}" + "".join(f", {b}" for b in problems(r)))


def pg_posts(args, tmp, procs, db, instances, sync):
    """The post load split over `instances` sites on one database, each share
    by its own wrk at the same time; posts/s summed, p99 the worst of them."""
    before = stored_count(args.site, db)
    sites = [start_site(args.site, tmp, f"pg{instances}-{i}", sync, db) for i in range(instances)]
    for p, _, _ in sites:
        procs.add(p)
    share = max(1, args.post_clients[0] // instances)
    with ThreadPoolExecutor(instances) as pool:
        runs = list(pool.map(lambda st: wrk(f"http://127.0.0.1:{st[1]}{POST}", args.seconds, share, POST_LUA, tmp),
                             sites))
    for p, _, _ in sites:
        procs.stop(p)
    stored = stored_count(args.site, db) - before
    print(f"posts (PostgreSQL, {instances} instance{'s' if instances > 1 else ' '}, --sync {sync:6}): "
          f"{sum(r['rps'] for r in runs):8.0f} posts/s  p99 {max(r['p99_ms'] for r in runs):.2f} ms  "
          f"replies {sum(r['total'] for r in runs)}, stored {stored}" + "".join(f", {b}" for r in runs
                                                                               for b in problems(r)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--site", required=True)
    ap.add_argument("--seconds", type=int, default=3, help="length of every load run")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved repeats of every side-by-side run")
    ap.add_argument("--clients", default="8,64,256", help="concurrent clients of the page runs")
    ap.add_argument("--post-clients", default="8,64", help="concurrent clients of the post runs")
    ap.add_argument("--slow", type=int, default=10000, help="slow connections held during the latency run")
    ap.add_argument("--slow-requests", type=int, default=200, help="page fetches timed beside them")
    ap.add_argument("--db", help="a PostgreSQL URI for the post runs on PostgreSQL")
    ap.add_argument("--pg-scratch", help="the pg_scratch tool: a throwaway PostgreSQL for those runs")
    ap.add_argument("--only", default="get,deploy,slow,store", help="which parts, comma separated")
    args = ap.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    args.post_clients = [int(c) for c in args.post_clients.split(",")]
    parts = set(args.only.split(","))
    for tool in ("wrk", "ab", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (QYX_BENCH_DEPS=1 scripts/deps.sh installs it)")
    files = raise_open_files()
    if "slow" in parts and files < args.slow + 1024:
        raise SystemExit(f"{args.slow} slow connections need more open files than the hard limit {files}")

    tmp = tempfile.mkdtemp(prefix="qyx-site-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers read the pages
    procs = Procs()
    scratch = PgScratch(args.pg_scratch) if args.pg_scratch and not args.db else None
    try:
        load = os.getloadavg()
        print(f"loopback, {os.cpu_count()} CPUs shared by servers and clients (load {load[0]:.1f} {load[1]:.1f} "
              f"{load[2]:.1f}); {args.seconds}s per run, {args.rounds} rounds, open files {files}")
        if "get" in parts:
            gets(args, tmp, procs)
        if "deploy" in parts:
            deploy_posts(args, tmp, procs, None)
            if args.db or scratch:
                deploy_posts(args, tmp, procs, args.db or scratch.fresh_db())
        if "slow" in parts:
            slow_house(args, tmp, procs)
        if "store" in parts:
            print()
            store_posts(args, tmp, procs)
            for sync in ("normal", "full") if (args.db or scratch) else ():
                for instances in (1, 2):
                    pg_posts(args, tmp, procs, args.db or scratch.fresh_db(), instances, sync)
        load = os.getloadavg()
        print(f"\nload at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    finally:
        procs.kill_all()
        if scratch:
            scratch.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
