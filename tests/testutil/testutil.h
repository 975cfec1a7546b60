// Helpers for command-line tests: run a tool binary the way the application does and capture
// what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lbtest {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool killed = false;  // runToolLimited: still running at its deadline, so killed with SIGKILL
    // runToolLimited: the child's peak resident set as the kernel counts it, which includes the
    // test process's own size at the fork: an upper bound of the tool's peak.
    long peakRssKb = 0;
};

// Runs <build>/bin/<tool> with the arguments; `input` is fed to standard input.
RunResult runTool(const std::string& tool, const std::vector<std::string>& args,
                  const std::string& input = "");

// Bounds for runToolLimited. The child gets them between fork and exec, so they never touch the
// test process itself.
struct RunLimits {
    double killAfterSeconds = 120;  // SIGKILL when still running then (a hang, or a deliberate kill)
    unsigned long long addressSpaceBytes = 0;  // RLIMIT_AS for the child; 0 keeps the inherited one
    int uid = -1;  // run as this user and group (the test must be root); -1 keeps ours
    int gid = -1;
    // Polled (about every half millisecond) while the child runs: SIGKILL as soon as it is true.
    std::function<bool()> killWhen;
    // Where the child's standard output goes: the captured pipe, /dev/full (every write fails
    // with ENOSPC) or nowhere (descriptor 1 closed).
    enum class Output { captured, full, closed };
    Output standardOutput = Output::captured;
};

// runTool under limits. A child that cannot be started (exec fails, or the user cannot be
// switched) ends with status 127.
RunResult runToolLimited(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                         const RunLimits& limits);

// True in AddressSanitizer / ThreadSanitizer builds: their shadow memory reserves terabytes of
// address space, so an address-space limit would stop every tool at start-up.
bool sanitizedBuild();

// A fresh empty folder under the system temp folder, removed by the test process at exit.
std::string makeTempDir();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Folder of sample photos from Debian's opencv-doc / python3-skimage, or "" when not installed.
std::string opencvSampleDir();
std::string skimageDataDir();

}  // namespace lbtest
