// Answers the same request again and again through HTTPServer::run on one end of a
// socket pair and prints the median time of one answer in milliseconds:
//   qvbpagebuild CONFIG URI [COUNT]
// CONFIG is a main configuration file of a working installation (the reload must
// pass, or the status page would reload on every view).
#include "config/Config.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "protocol/ServerInit.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s CONFIG URI [COUNT]\n", argv[0]);
        return 2;
    }
    int count = argc > 3 ? atoi(argv[3]) : 2000;
    // The configuration directory follows the main file, as for the daemon.
    setenv("QVBserverConfig", argv[1], 1);
    Config::load();
    theLog.open(false);
    theConfig.reload();
    initialiseServer();
    theStatus.startStatus();

    std::string request = std::string("GET ") + argv[2] + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    std::vector<double> times;
    size_t answerSize = 0;
    for (int i = 0; i < count; i++) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return 1;
        if (write(fds[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return 1;
        shutdown(fds[1], SHUT_WR);
        auto* socket = new Socket(fds[0]);
        auto start = std::chrono::steady_clock::now();
        HTTPServer(socket).run();
        auto end = std::chrono::steady_clock::now();
        delete socket;
        std::string answer;
        char piece[65536];
        ssize_t n;
        while ((n = read(fds[1], piece, sizeof piece)) > 0)
            answer.append(piece, static_cast<size_t>(n));
        close(fds[1]);
        if (answer.compare(0, 15, "HTTP/1.0 200 OK") != 0) {
            fprintf(stderr, "unexpected answer: %.200s\n", answer.c_str());
            return 1;
        }
        answerSize = answer.size();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    printf("%.3f %zu\n", times[times.size() / 2], answerSize);
    return 0;
}
