// Crash safety: a process killed (SIGKILL) while it writes an output leaves at the output path
// either what was there before or the complete new file, never a part of one.
//
// Every output is written to an unnamed file in the output's own folder (O_TMPFILE), which gets
// a hidden name ".lbtmp-XXXXXX" (six random characters) once complete and is renamed over the
// output at once; where the file system has no unnamed files, the data is written under that
// hidden name. A kill can leave such a file behind only in the second case, or in the moment
// between naming and renaming; it never has the output's name, and the next write into the
// folder removes the ones older than ten minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "image/fileio.h"
#include "testutil/testutil.h"

namespace {

using lbtest::RunResult;
using namespace hostile;

// True for the hidden temporary name that the writer uses.
bool isWriterTemp(const std::string& entry) {
    const std::string prefix = ".lbtmp-";
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(entry.begin() + long(prefix.size()), entry.end(), [](char c) { return std::isalnum(uint8_t(c)); });
}

// Checks that the folder holds the outputs and nothing else but the writer's hidden temporary
// files (which it removes); returns how many of those there were.
int expectOnlyOutputs(const std::string& dir, const std::vector<std::string>& outputs) {
    int temps = 0;
    for (const std::string& entry : folderEntries(dir)) {
        if (std::find(outputs.begin(), outputs.end(), entry) != outputs.end()) continue;
        const bool temp = isWriterTemp(entry);
        EXPECT_TRUE(temp) << "unexpected file " << entry << " in " << dir;
        if (temp) {
            ++temps;
            std::remove((dir + "/" + entry).c_str());
        }
    }
    return temps;
}

TEST(CrashSafety, AtomicWriterLeavesTheOldOrTheNewFile) {
    const std::string dir = lbtest::makeTempDir();
    const std::string path = dir + "/out.bin";
    constexpr size_t kSize = 24 << 20;
    std::vector<uint8_t> bytes(kSize, 0);
    ASSERT_TRUE(lb::writeFileAtomic(path, bytes.data(), bytes.size()));
    int leftovers = 0;
    for (int delayMs : {0, 1, 3, 10, 20, 50, 100, 200, 400}) {
        SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
        // The child rewrites the file over and over, each generation filled with its own byte.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned generation = 1;; ++generation) {
                std::fill(bytes.begin(), bytes.end(), uint8_t(generation));
                lb::writeFileAtomic(path, bytes.data(), bytes.size());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // One whole generation: the full size, every byte the same.
        const Bytes now = load(path);
        ASSERT_EQ(now.size(), kSize);
        EXPECT_TRUE(std::all_of(now.begin(), now.end(), [&](uint8_t b) { return b == now[0]; }))
            << "a mixture of two generations";
        leftovers += expectOnlyOutputs(dir, {"out.bin"});
    }
    std::printf("atomic writer: %d of 9 kills left a hidden temporary file\n", leftovers);
}

// The files that a process is writing in `dir`, by inode: its unnamed files there (which
// /proc shows as "<dir>/#<inode> (deleted)") and the hidden temporary files in the folder.
std::vector<ino_t> writesUnderWay(int pid, const std::string& dir) {
    std::vector<ino_t> files;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : folderEntries(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
        struct stat st {};
        if (n > 0 && std::string(target, size_t(n)).rfind(dir + "/#", 0) == 0 && stat((fds + "/" + fd).c_str(), &st) == 0)
            files.push_back(st.st_ino);
    }
    for (const std::string& entry : folderEntries(dir)) {
        struct stat st {};
        if (isWriterTemp(entry) && lstat((dir + "/" + entry).c_str(), &st) == 0) files.push_back(st.st_ino);
    }
    return files;
}

// A run that was killed leaves nothing that accumulates: the next write into the folder removes
// the writer's own temporary files that are older than ten minutes, and nothing else.
TEST(CrashSafety, StaleTemporaryFilesAreRemovedByTheNextWrite) {
    const std::string dir = lbtest::makeTempDir();
    const auto place = [&](const std::string& name, int ageSeconds) {
        lbtest::writeFile(dir + "/" + name, "left by a killed run");
        const struct timespec times[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    place(".lbtmp-Ab3dE9", 3600);      // stale: removed
    place(".lbtmp-QQQQQQ", 601);       // stale: removed
    place(".lbtmp-fresh1", 60);        // a write that may still be under way: kept
    place(".lbtmp-toolong7", 3600);    // not a name the writer makes: kept
    place(".photo.jpg.a1b2c3", 3600);  // nor this
    place("notes.txt", 3600);
    mkdir((dir + "/.lbtmp-folder").c_str(), 0755);
    save(dir + "/big.jpg", jpegOf(picture(1600, 1000)));
    lbtest::writeFile(dir + "/refs.json", R"([{"input":)" + jsonText(dir + "/big.jpg") + R"(,"output":)" +
                                              jsonText(dir + "/copy.jpg") + "}]");
    const RunResult r = runBounded("sizeclamp", {dir + "/refs.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{".lbtmp-folder", ".lbtmp-fresh1", ".lbtmp-toolong7",
                                                             ".photo.jpg.a1b2c3", "big.jpg", "copy.jpg", "notes.txt",
                                                             "refs.json"}));
}

// ---- the tools ----

struct KillCase {
    std::string tool;
    // Makes the inputs in `dir` and returns the arguments; the outputs go to `out`.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& out)> setUp;
    std::vector<std::string> outputs;  // file names in `out`
};

std::vector<KillCase> killCases() {
    std::vector<KillCase> cases;
    // A 12-megapixel RAW developed at full size: a 72 MB output.
    cases.push_back({"sensor-unpack",
                     [](const std::string& dir, const std::string& out) {
                         save(dir + "/camera.dng", dngOf(4000, 3000));
                         return std::vector<std::string>{dir + "/camera.dng", out + "/developed.hfim", "--max-edge", "0"};
                     },
                     {"developed.hfim"}});
    // Six copies of a 24-megapixel reference, written one after another.
    cases.push_back({"sizeclamp",
                     [](const std::string& dir, const std::string& out) {
                         save(dir + "/big.jpg", jpegOf(picture(6000, 4000)));
                         std::string manifest = "[";
                         for (int i = 1; i <= 6; ++i)
                             manifest += std::string(i > 1 ? "," : "") + R"({"input":)" + jsonText(dir + "/big.jpg") +
                                         R"(,"output":)" + jsonText(out + "/copy" + std::to_string(i) + ".jpg") + "}";
                         lbtest::writeFile(dir + "/manifest.json", manifest + "]");
                         return std::vector<std::string>{dir + "/manifest.json"};
                     },
                     {"copy1.jpg", "copy2.jpg", "copy3.jpg", "copy4.jpg", "copy5.jpg", "copy6.jpg"}});
    // A detail sheet of 24 large candidates (a 1827 x 6592 JPEG).
    cases.push_back({"proofsheet",
                     [](const std::string& dir, const std::string& out) {
                         save(dir + "/big.jpg", jpegOf(picture(3000, 2000)));
                         std::string items;
                         for (int i = 1; i <= 24; ++i)
                             items += std::string(i > 1 ? "," : "") + R"({"token":"F)" + std::to_string(i) +
                                      R"(-01","path":)" + jsonText(dir + "/big.jpg") + "}";
                         lbtest::writeFile(dir + "/manifest.json", R"({"title":"Kill","detail":true,"items":[)" + items + "]}");
                         return std::vector<std::string>{dir + "/manifest.json", out + "/sheet.jpg"};
                     },
                     {"sheet.jpg"}});
    // A 4096-pixel result and its preview (a picture without faces: one cheap detector pass).
    cases.push_back({"lightgraft",
                     [](const std::string& dir, const std::string& out) {
                         save(dir + "/photo.jpg", jpegOf(picture(4096, 2730)));
                         lbtest::writeFile(dir + "/manifest.json",
                                           R"({"mode":"protect","source":)" + jsonText(dir + "/photo.jpg") +
                                               R"(,"generated":)" + jsonText(dir + "/photo.jpg") + R"(,"output":)" +
                                               jsonText(out + "/result.jpg") + R"(,"preview":)" +
                                               jsonText(out + "/preview.jpg") + "}");
                         return std::vector<std::string>{dir + "/manifest.json"};
                     },
                     {"result.jpg", "preview.jpg"}});
    return cases;
}

class KilledTool : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledTool, LeavesEachOutputOldOrComplete) {
    KillCase kc;
    for (KillCase& c : killCases())
        if (c.tool == GetParam()) kc = c;
    const std::string dir = lbtest::makeTempDir();
    const std::string out = freshFolder(dir, "out");
    const std::vector<std::string> args = kc.setUp(dir, out);

    // The complete outputs, and how long a whole run takes.
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult whole = runBounded(kc.tool, args, "", boundedRun());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<Bytes> complete;
    for (const std::string& name : kc.outputs) {
        complete.push_back(load(out + "/" + name));
        ASSERT_FALSE(complete.back().empty()) << name;
    }
    expectOnlyOutputs(out, kc.outputs);

    // Kill runs at fixed moments, and while the writes are under way: the writer's unnamed (or
    // hidden) files show when each write starts.
    struct Moment {
        std::string name;
        double afterSeconds;      // from the start, when no write is waited for
        size_t write = 0;         // kill during the write of this output (1 = the first), or 0
        double intoWrite = 0;     // seconds after that write's temporary file appeared
    };
    const size_t n = kc.outputs.size();
    std::vector<Moment> moments = {{"after 10 ms", 0.010}, {"after 50 ms", 0.050}, {"after 200 ms", 0.200},
                                   {"halfway", seconds / 2},
                                   {"as the first write starts", 0, 1, 0}, {"1 ms into the first write", 0, 1, 0.001},
                                   {"5 ms into the first write", 0, 1, 0.005}, {"20 ms into the first write", 0, 1, 0.020}};
    if (n > 1) {
        moments.push_back({"as the last write starts", 0, n, 0});
        moments.push_back({"2 ms into the last write", 0, n, 0.002});
    }
    const Bytes old = {'o', 'l', 'd', '\n'};
    int leftovers = 0, replaced = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(kc.tool + " killed " + m.name);
        for (const std::string& name : kc.outputs) save(out + "/" + name, old);
        lbtest::RunLimits limits = boundedRun();
        using Clock = std::chrono::steady_clock;
        std::vector<ino_t> writesSeen;
        Clock::time_point writeSeen;
        if (m.write == 0) {
            limits.killAfterSeconds = m.afterSeconds;
        } else {
            limits.killWhen = [&](int pid) {
                if (writesSeen.size() < m.write) {
                    for (ino_t file : writesUnderWay(pid, out))
                        if (std::find(writesSeen.begin(), writesSeen.end(), file) == writesSeen.end())
                            writesSeen.push_back(file);
                    if (writesSeen.size() < m.write) return false;
                    writeSeen = Clock::now();
                }
                return std::chrono::duration<double>(Clock::now() - writeSeen).count() >= m.intoWrite;
            };
        }
        const RunResult r = lbtest::runToolLimited(kc.tool, args, "", limits);
        EXPECT_TRUE(r.killed || r.status == 0) << r.status << " " << r.err;
        for (size_t i = 0; i < n; ++i) {
            const Bytes now = load(out + "/" + kc.outputs[i]);
            EXPECT_TRUE(now == old || now == complete[i])
                << kc.outputs[i] << ": " << now.size() << " bytes, neither the old file nor the complete one";
            replaced += now == complete[i];
        }
        leftovers += expectOnlyOutputs(out, kc.outputs);
    }
    std::printf("%s: whole run %.0f ms; over %zu kills, %d outputs replaced, %d hidden temporary files left\n",
                kc.tool.c_str(), seconds * 1000, moments.size(), replaced, leftovers);
}

INSTANTIATE_TEST_SUITE_P(Tools, KilledTool, ::testing::Values("sensor-unpack", "sizeclamp", "proofsheet", "lightgraft"),
                         toolTestName);

}  // namespace
