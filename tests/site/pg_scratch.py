"""A throwaway PostgreSQL server for Python tests: the pg_scratch program
(built beside the C++ tests) behind a small class.

    with PgScratch(path_to_pg_scratch) as pg:
        uri = pg.uri_for(pg.new_database())
        pg.stop(); pg.start()          # or pg.crash()

PgScratch raises unittest.SkipTest when PostgreSQL is not installed.
"""

import re
import subprocess
import unittest


class PgScratch:
    def __init__(self, program):
        self._proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = {}
        for _ in range(3):
            line = self._proc.stdout.readline().rstrip("\n")
            key, _, value = line.partition(" ")
            if key == "error":
                code = self._proc.wait(timeout=60)
                if code == 77:
                    raise unittest.SkipTest("PostgreSQL is not installed (scripts/deps.sh installs postgresql)")
                raise RuntimeError("pg_scratch: " + value)
            info[key] = value
        self.uri = info["uri"]            # the superuser over the Unix socket
        self.tcp_uri = info["tcp"]        # over 127.0.0.1, password from passfile
        self.passfile = info["passfile"]  # for PGPASSFILE

    def _ask(self, command):
        self._proc.stdin.write(command + "\n")
        self._proc.stdin.flush()
        answer = self._proc.stdout.readline().rstrip("\n")
        if answer.startswith("error"):
            raise RuntimeError("pg_scratch %s: %s" % (command, answer))
        return answer

    def new_database(self):
        return self._ask("db").split(" ", 1)[1]

    def uri_for(self, database, tcp=False):
        return re.sub(r"/postgres(\?|$)", "/" + database + r"\1", self.tcp_uri if tcp else self.uri, count=1)

    def stop(self):
        self._ask("stop")

    def crash(self):
        self._ask("crash")

    def start(self):
        self._ask("start")

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            self._proc.wait(timeout=120)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
