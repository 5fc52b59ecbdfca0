"""The servers the site bench runs: site instances, nginx serving the rendered
page, nginx as the sample deployment in front of instances, and a throwaway
PostgreSQL. All on loopback, each in its own temporary folder."""

import os
import re
import resource
import signal
import socket
import subprocess
import time


def raise_open_files():
    """Soft limit to the hard one, for this process and every server it starts
    (ten thousand held connections need as many descriptors on both ends)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def cpu_seconds(pids):
    """User and system time of the processes (all their threads) so far."""
    ticks = 0
    for pid in pids:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def nginx_workers(master):
    return [int(p) for p in open(f"/proc/{master.pid}/task/{master.pid}/children").read().split()]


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


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Procs:
    """Every server started, killed at the end whatever happened."""

    def __init__(self):
        self.running = []

    def add(self, p):
        self.running.append(p)
        return p

    def stop(self, p):
        stop(p)
        self.running.remove(p)

    def kill_all(self):
        # Asked to stop first: an nginx master killed outright leaves its workers running.
        for p in self.running:
            stop(p)
        self.running.clear()


def start_site(binary, tmp, name, sync="normal", db=None, extra=(), access_log=False):
    db = db or os.path.join(tmp, f"{name}.db")
    quiet = () if access_log else ("--no-access-log",)
    p = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--db", db, *quiet, "--sync", sync,
                          "--post-limit", "off", *extra],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, f"{name}.log"), "w"))
    line = p.stdout.readline().decode()
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        p.kill()
        raise SystemExit(f"the site did not start: {line!r}")
    return p, int(m.group(1)), db


def _nginx_paths(tmp):
    return (f"client_body_temp_path {tmp}/cb; proxy_temp_path {tmp}/px; fastcgi_temp_path {tmp}/fc;\n"
            f"  uwsgi_temp_path {tmp}/uw; scgi_temp_path {tmp}/sc;\n")


def _run_nginx(tmp, conf_text, port):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(conf_text)
    p = subprocess.Popen(["nginx", "-p", tmp, "-c", conf, "-e", f"{tmp}/nginx-error.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return p


def start_nginx(tmp, root, port, worker_connections=1024):
    """nginx serving `root` as plain files, the page labelled GBK as the site does."""
    user = "user root root;\n" if os.geteuid() == 0 else ""
    return _run_nginx(tmp, f"""{user}worker_processes auto;
worker_rlimit_nofile {2 * worker_connections + 64};
daemon off;
pid {tmp}/nginx.pid;
events {{ worker_connections {worker_connections}; }}
http {{
  access_log off;
  {_nginx_paths(tmp)}
  types {{ text/html html; }}
  charset gbk;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""", port)


def start_deploy_nginx(tmp, conf_path, root, port, upstream_ports):
    """The sample deployment as shipped, with only the folder, the ports and
    nginx's own files changed (as tests/site/deploy_test.cpp does); with one
    instance both upstream lines name it."""
    conf = open(conf_path).read()
    ports = list(upstream_ports) * (2 // len(upstream_ports))
    for old, new in (("root /srv/qianyuxia-site/www;", f"root {root};"),
                     ("listen 80;", f"listen 127.0.0.1:{port};"),
                     ("server 127.0.0.1:8613", f"server 127.0.0.1:{ports[0]}"),
                     ("server 127.0.0.1:8614", f"server 127.0.0.1:{ports[1]}"),
                     ("http {", f"daemon off;\npid {tmp}/nginx.pid;\nhttp {{\n  access_log off;\n  "
                                + _nginx_paths(tmp))):
        if old not in conf:
            raise SystemExit(f"{conf_path} no longer holds {old!r}")
        conf = conf.replace(old, new, 1)
    return _run_nginx(tmp, conf, port)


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
    r = subprocess.run([binary, "feedback", "--db", db, "--format", "json"], capture_output=True, text=True,
                       timeout=120)
    # A database no site has served from yet holds no schema, and no posts.
    if r.returncode != 0 and "has the site run with this --db?" in r.stderr:
        return 0
    if r.returncode != 0:
        raise SystemExit(f"counting the stored posts failed: {r.stderr.strip()}")
    return r.stdout.count('{"id":')
