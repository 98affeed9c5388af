// Times two to four commands in turn, ROUNDS times each, their output
// discarded: each round starts with the next command (A B C, B C A, C A B;
// with two, A B then B A), so none always comes first to a warm or a cold
// cache. One warm-up round is not counted. Prints each command's median,
// least and greatest wall time (process start included, as a user waits
// for it), the medians of its user and system CPU time, and the ratio of
// the wall medians, B / A (and B / C, B / D); the last two lines are for
// scripts:
//
//   alternate ROUNDS A [ARG...] -- B [ARG...] [-- C [ARG...] [-- D [ARG...]]]
//   ...
//   cpu_ms A_USER A_SYSTEM B_USER B_SYSTEM [C_USER C_SYSTEM [D_USER D_SYSTEM]]
//   medians_ms A_MS B_MS B/A [C_MS B/C [D_MS B/D]]
//
// Exits 1 when a run of either command fails: a figure from a failed scan
// would be no figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
    std::vector<char*> argv;  // null-terminated
    std::vector<double> ms, user, system;
    std::string shown;
};

bool Run(Command& c, bool counted) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("alternate: fork");
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execvp(c.argv[0], c.argv.data());
        std::fprintf(stderr, "alternate: %s: %s\n", c.argv[0], std::strerror(errno));
        std::_Exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("alternate: wait4");
            return false;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "alternate: %s failed (status %d)\n", c.shown.c_str(), status);
        return false;
    }
    if (counted) {
        c.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        c.user.push_back(usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3);
        c.system.push_back(usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3);
    }
    return true;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 0;
    Command cmd[4];
    int which = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && which < 3) {
            ++which;
            continue;
        }
        // Shown by its file name: a build folder's path says nothing.
        const char* shown = argv[i];
        if (cmd[which].argv.empty() && std::strrchr(shown, '/')) shown = std::strrchr(shown, '/') + 1;
        cmd[which].argv.push_back(argv[i]);
        cmd[which].shown += (cmd[which].shown.empty() ? "" : " ") + std::string(shown);
    }
    const int n = which + 1;
    bool given = true;
    for (int i = 0; i < n; ++i) given = given && !cmd[i].argv.empty();
    if (rounds < 1 || which < 1 || !given) {
        std::fprintf(stderr, "usage: alternate ROUNDS A [ARG...] -- B [ARG...] [-- C [ARG...] [-- D [ARG...]]]\n");
        return 2;
    }
    for (int i = 0; i < n; ++i) cmd[i].argv.push_back(nullptr);
    for (int r = 0; r <= rounds; ++r) {
        for (int k = 0; k < n; ++k) {
            if (!Run(cmd[(r + k) % n], r > 0)) return 1;
        }
    }
    const double a = Median(cmd[0].ms), b = Median(cmd[1].ms);
    for (int i = 0; i < n; ++i) {
        const Command& c = cmd[i];
        const auto mm = std::minmax_element(c.ms.begin(), c.ms.end());
        std::printf("  %-40.40s median %9.2f ms  (%.2f to %.2f), CPU user %.2f ms, system %.2f ms\n",
                    c.shown.c_str(), Median(c.ms), *mm.first, *mm.second, Median(c.user), Median(c.system));
    }
    std::printf("  ratio of the medians, B / A: %.3f (%d rounds)\n", b / a, rounds);
    for (int i = 2; i < n; ++i) std::printf("  ratio of the medians, B / %c: %.3f\n", 'A' + i, b / Median(cmd[i].ms));
    std::printf("cpu_ms");
    for (int i = 0; i < n; ++i) std::printf(" %.3f %.3f", Median(cmd[i].user), Median(cmd[i].system));
    std::printf("\nmedians_ms %.3f %.3f %.3f", a, b, b / a);
    for (int i = 2; i < n; ++i) std::printf(" %.3f %.3f", Median(cmd[i].ms), b / Median(cmd[i].ms));
    std::printf("\n");
    return 0;
}
