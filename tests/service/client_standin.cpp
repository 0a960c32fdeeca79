// A client process for the service's tests: one line client driven through stdin, so a test can
// make it connect, send command lines, reset its connection and be killed like the real client.
//   connect PORT   connects to 127.0.0.1:PORT and reads the banner     -> "connected" | "error …"
//   send LINE      sends LINE and a "version" line, collects until the version's reply
//                                                                      -> "reply <text, CR LF as |>"
//   reset          ends the connection with a TCP reset                -> "reset"
// Every wait is bounded (5 s); the program ends at the end of its input.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_fd = -1;

void say(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Reads until `done` holds for what came, the connection ends, or 5 s pass.
bool readUntil(std::string &buffer, bool (*done)(const std::string &))
{
    for (int round = 0; round < 50 && !done(buffer); ++round) {
        pollfd p{g_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(g_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    return done(buffer);
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void connectTo(int port)
{
    g_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(g_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        say(std::string("error connect: ") + std::strerror(errno));
        ::close(g_fd);
        g_fd = -1;
        return;
    }
    std::string banner;
    say(readUntil(banner, [](const std::string &b) { return endsWith(b, "\r\n"); }) ? "connected"
                                                                                    : "error banner");
}

void sendLine(const std::string &line)
{
    const std::string out = line + "\r\nversion\r\n";
    if (g_fd < 0 || ::send(g_fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        say("error send");
        return;
    }
    std::string reply;
    if (!readUntil(reply, [](const std::string &b) { return endsWith(b, "2.1.0\r\n"); })) {
        say("error reply");
        return;
    }
    reply.resize(reply.size() - 7);
    std::string text;
    for (char c : reply)
        if (c == '\n')
            text += '|';
        else if (c != '\r')
            text += c;
    say("reply " + text);
}

void reset()
{
    linger hard{1, 0}; // close sends RST, not FIN
    ::setsockopt(g_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(g_fd);
    g_fd = -1;
    say("reset");
}
} // namespace

int main()
{
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("connect ", 0) == 0)
            connectTo(std::atoi(line.c_str() + 8));
        else if (line.rfind("send ", 0) == 0)
            sendLine(line.substr(5));
        else if (line == "reset")
            reset();
        else
            say("error unknown");
    }
    return 0;
}
