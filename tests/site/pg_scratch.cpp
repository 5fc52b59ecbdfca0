// pg_scratch: a throwaway PostgreSQL server for process-level tests and
// benchmarks written in any language (the tests' own harness behind a pipe).
//
// Prints, one per line, then waits for commands on stdin:
//   uri URI          the superuser over the Unix socket (trusted)
//   tcp URI          over 127.0.0.1; the password is in the file below
//   passfile PATH    a password file for PGPASSFILE
// Commands, each answered by "ok" or "error TEXT":
//   db               makes a fresh database; answers "db NAME"
//   stop | crash     a fast shutdown, or an immediate one
//   start
// End of input stops the server and removes its folder.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "pg_fixture.h"

namespace {

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

int main() {
    qyx::site::testing::PgServer server;
    if (!server.installed() || !server.ok()) {
        std::cout << "error " << one_line(server.installed() ? server.why() : "PostgreSQL is not installed")
                  << std::endl;
        return server.installed() ? 1 : 77;  // 77: skipped, as automake counts it
    }
    const std::string passfile = server.folder() + "/pgpass";
    std::ofstream(passfile) << "127.0.0.1:" << server.port() << ":*:postgres:" << server.password() << "\n";
    chmod(passfile.c_str(), 0600);
    std::cout << "uri " << server.uri("postgres") << "\n"
              << "tcp " << server.tcp_uri("postgres") << "\n"
              << "passfile " << passfile << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        bool ok = true;
        if (line == "db") {
            const std::string name = server.create_database();
            if (!name.empty()) {
                std::cout << "db " << name << std::endl;
                continue;
            }
            ok = false;
        } else if (line == "stop" || line == "crash") {
            ok = server.stop(line == "crash");
        } else if (line == "start") {
            ok = server.start();
        } else {
            std::cout << "error unknown command" << std::endl;
            continue;
        }
        if (ok) {
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error " << one_line(server.why()) << std::endl;
        }
    }
    return 0;
}
