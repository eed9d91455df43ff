// ptydrain [--cols N] [--rows N] -- COMMAND [ARGS...]
// Runs COMMAND on a new pseudo-terminal and reads the master side until the last
// writer closes it, discarding the bytes: a pty with no terminal behind it, the
// upper bound for any terminal's throughput. Prints "bytes=N seconds=S".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ptydrain: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short cols = 80;
    unsigned short rows = 24;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 < argc && arg == "--cols") {
            cols = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--rows") {
            rows = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: ptydrain [--cols N] [--rows N] -- COMMAND [ARGS...]\n");
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: ptydrain [--cols N] [--rows N] -- COMMAND [ARGS...]\n");
        return 2;
    }

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("posix_openpt");
    const char* slave_name = ::ptsname(master);
    if (slave_name == nullptr) fail("ptsname");
    winsize size{rows, cols, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);

    double start = now();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::setsid();
        int slave = ::open(slave_name, O_RDWR);
        if (slave < 0) _exit(127);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        ::execvp(argv[i], argv + i);
        _exit(127);
    }

    static char buffer[1 << 16];
    unsigned long long bytes = 0;
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            bytes += static_cast<unsigned long long>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO: every slave descriptor is closed
        }
    }
    double seconds = now() - start;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("bytes=%llu seconds=%.3f\n", bytes, seconds);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
