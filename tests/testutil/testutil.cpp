/*
 * Starts tool binaries as child processes, talks to them through three pipes, and keeps the files
 * and folders that tests use. Both runners share feedInput and slurpFd: input is written on one
 * thread while output and errors are drained at the same time, so neither side blocks on a full
 * pipe. They close the child's pipe ends right after starting it, since end of file arrives only
 * once no writer is left. Temporary folders are recorded in a process-wide list that an exit
 * handler empties. The sample and model lookups throw when something is not installed.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vision/model_rows.h"

extern char** environ;

namespace lbtest {

namespace fs = std::filesystem;

// Reads until end of file, which comes once each copy of the pipe's write end is closed. A read
// cut short by a signal is retried; other errors end the loop, and what was read so far is
// returned.
static std::string slurpFd(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return s;
}

// Writes the input to the child's standard input on a thread of its own (a child that answers
// while it reads must not wait on us), then closes it; a child that stops reading ends the feed.
static std::thread feedInput(int fd, const std::string& input) {
    // The thread holds `input` by reference, so the caller must keep the string alive until it has
    // joined the thread.
    return std::thread([fd, &input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Closing the descriptor is what gives the child its end of input; a tool that reads to
        // the end would wait forever without it.
        close(fd);
    });
}

RunResult runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
    std::string exe = std::string(LB_BIN_DIR) + "/" + tool;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // After the dup2 steps the child needs only descriptors 0, 1 and 2. If it kept its copy of
    // inPipe[1], its own standard input would never reach end of file.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    // Our copies of the child's ends must go before reading starts, or slurpFd would wait for a
    // writer that is this process itself.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // With the signal ignored, writing to a child that has stopped reading returns an error, which
    // ends the feed, instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    std::thread writer = feedInput(inPipe[1], input);
    RunResult r;
    // Errors are drained on a second thread: read one after the other, a child filling the
    // standard error pipe would stall while we wait for its standard output to end.
    std::thread errReader([&] { r.err = slurpFd(errPipe[0]); });
    r.out = slurpFd(outPipe[0]);
    errReader.join();
    writer.join();
    close(outPipe[0]);
    close(errPipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its own code; death by signal gives 128 plus the number, so SIGKILL (9)
    // reads as 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

RunResult runToolLimited(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                         const RunLimits& limits) {
    // Everything the child needs is prepared before fork: between fork and exec it may only make
    // system calls (other test threads could hold the allocator's locks).
    std::string exe = std::string(LB_BIN_DIR) + "/" + tool;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec, so that children started by other threads never hold our pipe ends open.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    const struct rlimit as = {static_cast<rlim_t>(limits.addressSpaceBytes),
                              static_cast<rlim_t>(limits.addressSpaceBytes)};
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies.
        if (dup2(inPipe[0], 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(127);
        // The pipe's original write end is close-on-exec, so once the tool starts nothing writes
        // to the pipe and `out` comes back empty.
        if (limits.standardOutput == RunLimits::Output::closed) close(1);
        if (limits.standardOutput == RunLimits::Output::full) {
            const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full < 0 || dup2(full, 1) < 0) _exit(127);
        }
        if (limits.addressSpaceBytes && setrlimit(RLIMIT_AS, &as) != 0) _exit(127);
        // The groups are changed before the user, because a process that has given up root may no
        // longer change them.
        if (limits.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(limits.gid)) != 0)) _exit(127);
        if (limits.uid >= 0 && setuid(static_cast<uid_t>(limits.uid)) != 0) _exit(127);
        // An ignored signal stays ignored across exec, so the default is restored for the tool to
        // start with normal SIGPIPE behaviour.
        signal(SIGPIPE, SIG_DFL);
        execve(exe.c_str(), argv.data(), environ);
        // Reached only when execve fails. _exit skips the exit handlers inherited from the test
        // process, among them cleanTemps, which would delete the parent's temporary folders.
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    std::thread writer = feedInput(inPipe[1], input);
    RunResult r;
    std::thread outReader([&] { r.out = slurpFd(outPipe[0]); });
    std::thread errReader([&] { r.err = slurpFd(errPipe[0]); });

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limits.killAfterSeconds));
    int st = 0;
    struct rusage usage {};
    bool sentKill = false;
    for (;;) {
        // WNOHANG makes wait4 return 0 while the child still runs, so the loop goes on to check
        // the deadline and killWhen. wait4 is used rather than waitpid because it also reports the
        // resource usage.
        pid_t done = wait4(pid, &st, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("wait4");
        if (std::chrono::steady_clock::now() >= deadline || (limits.killWhen && limits.killWhen(pid))) {
            kill(pid, SIGKILL);
            sentKill = true;
            // The killed child still has to be reaped, and this blocking wait also fills in the
            // status and usage read below.
            while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The pipes close with the child (it starts no processes of its own).
    outReader.join();
    errReader.join();
    writer.join();
    close(outPipe[0]);
    close(errPipe[0]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.killed = sentKill && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;  // not when it ended just before
    r.peakRssKb = usage.ru_maxrss;
    return r;
}

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GCC announces its sanitizers with the __SANITIZE macros, Clang through __has_feature. That
    // test sits in a nested #if because a preprocessor without __has_feature could not parse it on
    // the #elif line.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

namespace {
std::mutex tempMutex;
// Allocated once and never deleted, so the list is still there when the exit handler runs,
// whatever the order in which static objects are destroyed.
std::vector<std::string>* tempDirs = nullptr;
void cleanTemps() {
    if (!tempDirs) return;
    for (auto& d : *tempDirs) {
        std::error_code ec;
        // A test may have taken away its folder's permissions, which would keep remove_all from
        // listing it. Both calls take an error code, so nothing is thrown during exit.
        fs::permissions(d, fs::perms::all, ec);
        fs::remove_all(d, ec);
    }
}
}  // namespace

std::string makeTempDir() {
    // mkdtemp replaces the six X characters in place, so afterwards `tmpl` holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "lbtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    std::lock_guard lock(tempMutex);
    // The first call creates the list and registers the handler, under the lock, so the handler is
    // registered once even when threads race here.
    if (!tempDirs) {
        tempDirs = new std::vector<std::string>;
        std::atexit(cleanTemps);
    }
    tempDirs->push_back(tmpl);
    return tmpl;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// True for folders too; a symbolic link is followed, so one with a missing target counts as
// absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string samplePhoto(const std::string& name) {
    struct SampleSet {
        const char* prefix;
        const char* folder;
        const char* package;
    };
    static constexpr SampleSet kSets[] = {
        {"opencv/", "/usr/share/doc/opencv-doc/examples/data/", "opencv-doc"},
        {"alphamat/", "/usr/share/doc/opencv-doc/examples/alphamat/", "opencv-doc"},
        {"skimage/", "/usr/lib/python3/dist-packages/skimage/data/", "python3-skimage"},
        {"matplotlib/", "/usr/share/matplotlib/mpl-data/sample_data/", "python-matplotlib-data"},
    };
    for (const SampleSet& set : kSets) {
        const std::string prefix = set.prefix;
        // The first matching prefix is replaced by its folder: "skimage/astronaut.png" becomes
        // "/usr/lib/python3/dist-packages/skimage/data/astronaut.png". A name with no known prefix
        // is a mistake in the test, so it ends in invalid_argument rather than
        // MissingPrerequisite.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = set.folder + name.substr(prefix.size());
        if (!exists(path))
            throw MissingPrerequisite("sample photo " + path + " is missing: install the Debian package " +
                                      set.package + " (scripts/setup installs it)");
        return path;
    }
    throw std::invalid_argument("no sample set for \"" + name + "\"");
}

std::string requireModels() {
    const std::string folder = std::string(LB_BIN_DIR) + "/../share/lightbox/models";
    // Stops at the first file of the table that is missing, so the message names one model even
    // when several are absent.
    for (const lb::vision::ModelEntry& row : lb::vision::kModelRows) {
        const std::string path = folder + "/" + row.file;
        if (!exists(path))
            throw MissingPrerequisite("the vision model " + path + " is missing: run scripts/setup (the build " +
                                      "installs the model table's models from ../shared/models)");
    }
    return folder;
}

}  // namespace lbtest
