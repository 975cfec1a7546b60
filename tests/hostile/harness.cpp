/*
 * Runs a tool as a child process with a deadline and, outside sanitizer builds, a cap on address
 * space, and returns its status and peak memory. Runs on text input use the test library's runner
 * and add gtest expectations; runs on files fork, exec and wait here and leave the verdict to the
 * caller. The remaining helpers make special files and folders, quote JSON text and list a folder.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "json/json.h"

namespace hostile {

lbtest::RunLimits boundedRun() {
    lbtest::RunLimits limits;
    limits.killAfterSeconds = 60;  // far beyond any refusal, also in sanitizer builds; only a hang gets there
    // Sanitizers reserve far more address space than this for their shadow memory, so a tool built
    // with them could not start under the cap.
    if (!lbtest::sanitizedBuild()) limits.addressSpaceBytes = 2ull << 30;
    return limits;
}

long peakRssBoundKb() { return lbtest::sanitizedBuild() ? 3L << 20 : 600L << 10; }

lbtest::RunResult runBounded(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
    return runBounded(tool, args, input, boundedRun());
}

lbtest::RunResult runBounded(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                             const lbtest::RunLimits& limits) {
    lbtest::RunResult r = lbtest::runToolLimited(tool, args, input, limits);
    EXPECT_FALSE(r.killed) << tool << " still running after " << limits.killAfterSeconds << " s";
    EXPECT_LT(r.status, 128) << tool << " ended by signal " << r.status - 128 << "\nstderr: " << r.err;
    return r;
}

FileRunResult runWithFiles(const std::string& tool, const FileRun& run) {
    // Everything is prepared before fork: the child only makes system calls until exec.
    const std::string exe = std::string(LB_BIN_DIR) + "/" + tool;
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    const int in = open(run.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = open(run.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out = -1;
    if (run.output.empty()) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        close(ends[0]);  // the reader is gone before the tool starts
        out = ends[1];
    } else {
        out = open(run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (in < 0 || err < 0 || out < 0) throw std::runtime_error("cannot open the files of a run");
    const lbtest::RunLimits limits = boundedRun();
    const struct rlimit as = {static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The copies on 0, 1 and 2 lose the close-on-exec flag and survive execv, while the
        // originals close there. A failed setup step ends the child with 127, as a failed execv
        // does.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (limits.addressSpaceBytes && setrlimit(RLIMIT_AS, &as) != 0) _exit(127);
        // An ignored signal stays ignored across execv, so a write to the readerless pipe fails
        // with EPIPE instead of killing the tool.
        signal(SIGPIPE, run.output.empty() ? SIG_IGN : SIG_DFL);
        execv(exe.c_str(), argv);
        _exit(127);
    }
    close(out);
    close(err);
    FileRunResult r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(run.killAfterSeconds * 1000));
    int st = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = wait4(pid, &st, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("wait4");
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
            }
            // The tool may have ended by itself between the last poll and the kill; its own status
            // then stands and killed stays false.
            r.killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.peakRssKb = usage.ru_maxrss;
    // The child's standard input shares this descriptor's offset, so its reads moved it. Input
    // that the tool buffered but did not use counts as read.
    r.inputRead = lseek(in, 0, SEEK_CUR);
    close(in);
    return r;
}

void makeFifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot make the FIFO " + path);
}

void makeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108-byte field of Linux, 107 characters is the
    // longest path.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a socket at " + path);
    close(fd);  // the name stays
}

std::string jsonText(std::string_view text) {
    std::string out;
    lb::json::appendString(out, text);
    return out;
}

std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string freshFolder(const std::string& parent, const std::string& name) {
    const std::string dir = parent + "/" + name;
    // mkdir fails on an existing path, so reusing a name under one parent throws instead of mixing
    // the outputs of two runs.
    if (mkdir(dir.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + dir);
    return dir;
}

std::string toolTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    // GoogleTest takes only letters, digits and underscores in these names, so cutout-alpha
    // becomes cutout_alpha.
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

}  // namespace hostile
