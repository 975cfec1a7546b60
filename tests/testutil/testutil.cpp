#include "testutil/testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lbtest {

namespace fs = std::filesystem;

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

RunResult runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
    std::string exe = std::string(LB_BIN_DIR) + "/" + tool;
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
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
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(inPipe[1]);
    });
    RunResult r;
    std::thread errReader([&] { r.err = slurpFd(errPipe[0]); });
    r.out = slurpFd(outPipe[0]);
    errReader.join();
    writer.join();
    close(outPipe[0]);
    close(errPipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

namespace {
std::mutex tempMutex;
std::vector<std::string>* tempDirs = nullptr;
void cleanTemps() {
    if (!tempDirs) return;
    for (auto& d : *tempDirs) {
        std::error_code ec;
        fs::permissions(d, fs::perms::all, ec);
        fs::remove_all(d, ec);
    }
}
}  // namespace

std::string makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lbtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    std::lock_guard lock(tempMutex);
    if (!tempDirs) {
        tempDirs = new std::vector<std::string>;
        std::atexit(cleanTemps);
    }
    tempDirs->push_back(tmpl);
    return tmpl;
}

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

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string opencvSampleDir() {
    const char* d = "/usr/share/doc/opencv-doc/examples/data";
    return exists(std::string(d) + "/messi5.jpg") ? d : "";
}

std::string skimageDataDir() {
    for (const char* d : {"/usr/lib/python3/dist-packages/skimage/data"}) {
        if (exists(std::string(d) + "/astronaut.png")) return d;
    }
    return "";
}

}  // namespace lbtest
