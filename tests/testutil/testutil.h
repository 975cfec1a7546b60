// Helpers for command-line tests: run a tool binary the way the application does and capture
// what it prints.
#pragma once

#include <functional>
#include <stdexcept>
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
    // Polled (about every half millisecond) with the child's process id while it runs: SIGKILL as
    // soon as it is true.
    std::function<bool(int pid)> killWhen;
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

// ---- what the tests need installed ----
// The sample photos come from Debian packages and the vision models from scripts/setup. A test
// that needs a missing one fails, saying what to install: a skip would turn a broken set-up into
// a green run. The one exception is the optional group, the suites whose names begin with
// "Optional": they need what a machine may lack and no package here gives (such as a HEVC
// encoder in libheif); they skip then, and CI runs them like every other test.

// Thrown by the helpers below; the test fails with its message (gtest reports the exception).
struct MissingPrerequisite : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The path of a sample photo "<set>/<file>": "opencv/messi5.jpg" (opencv-doc's example data),
// "alphamat/input_images/plant.jpg" (opencv-doc's alphamat example), "skimage/astronaut.png"
// (python3-skimage), "matplotlib/grace_hopper.jpg" (python-matplotlib-data). Throws
// MissingPrerequisite, naming the Debian package, when the file is not there.
std::string samplePhoto(const std::string& name);

// The folder of the installed vision models (beside the tools, as they look for them). Throws
// MissingPrerequisite, naming the file, when a model of the model table is not installed there
// (scripts/setup installs them).
std::string requireModels();

}  // namespace lbtest
