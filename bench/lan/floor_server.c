/* The floor for the LAN command route: the least a server can do per command and still press a
 * key. One thread and one epoll set; per connection one read of up to 16384 bytes, one XTest
 * press of Right (key down, key up), the receiver's command answer byte for byte (as it answers
 * with the bench's probe window focused), close. No parsing, no token, no time-outs.
 *
 * The press ends, by default, in XSync: the X server has taken the press before the answer goes,
 * as the receiver answers only once its press has gone out ("sync"). "flush" ends it in XFlush
 * and answers at once, before the X server has seen the press: the floor of a server that
 * answers before it knows.
 *
 * Usage: floor_server PORT [sync|flush]   (PORT 0: an ephemeral port). Listens on 127.0.0.1
 * only, prints "ready <port>" once listening, and runs until SIGTERM or SIGINT. Needs DISPLAY. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 70\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"ok\":true,\"cmd\":\"next\",\"pressed\":true,\"window\":\"lecternix key probe\"}";

static volatile sig_atomic_t stopping = 0;

static void onSignal(int signalNumber) {
    (void)signalNumber;
    stopping = 1;
}

static int listenOn(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void serve(int fd, Display* display, KeyCode right, int syncPress) {
    static char buffer[16384];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length > 0) {
        XTestFakeKeyEvent(display, right, True, CurrentTime);
        XTestFakeKeyEvent(display, right, False, CurrentTime);
        if (syncPress) {
            XSync(display, False);
        } else {
            XFlush(display);
        }
        /* A fresh socket's send buffer takes the whole answer at once. */
        if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) {
            /* The peer went away; nothing to tell it. */
        }
    }
    close(fd);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 ||
        (argc == 3 && strcmp(argv[2], "sync") != 0 && strcmp(argv[2], "flush") != 0)) {
        fprintf(stderr, "usage: floor_server PORT [sync|flush]\n");
        return 2;
    }
    const int syncPress = argc < 3 || strcmp(argv[2], "sync") == 0;
    Display* display = XOpenDisplay(NULL);
    int eventBase, errorBase, major, minor;
    if (display == NULL || !XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        fprintf(stderr, "floor_server: no X display with XTest\n");
        return 1;
    }
    const KeyCode right = XKeysymToKeycode(display, XK_Right);

    const int listener = listenOn((unsigned short)atoi(argv[1]));
    if (listener < 0) {
        perror("floor_server: listen");
        return 1;
    }
    struct sockaddr_in bound = {0};
    socklen_t boundLength = sizeof bound;
    if (getsockname(listener, (struct sockaddr*)&bound, &boundLength) != 0) {
        perror("floor_server: getsockname");
        return 1;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    printf("ready %u\n", ntohs(bound.sin_port));
    fflush(stdout);

    struct epoll_event ready[256];
    while (!stopping) {
        const int count = epoll_wait(epoll, ready, 256, -1);
        if (count < 0 && errno == EINTR) continue;
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd != listener) {
                serve(fd, display, right, syncPress);
                continue;
            }
            for (;;) {
                const int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0) break;
                struct epoll_event clientEvent = {.events = EPOLLIN | EPOLLRDHUP,
                                                  .data.fd = client};
                epoll_ctl(epoll, EPOLL_CTL_ADD, client, &clientEvent);
            }
        }
    }
    close(epoll);
    close(listener);
    XCloseDisplay(display);
    return 0;
}
