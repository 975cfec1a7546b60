// Helpers for command-line tests: run a tool binary the way the application does and capture
// what it prints.
#pragma once

#include <string>
#include <vector>

namespace lbtest {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs <build>/bin/<tool> with the arguments; `input` is fed to standard input.
RunResult runTool(const std::string& tool, const std::vector<std::string>& args,
                  const std::string& input = "");

// A fresh empty folder under the system temp folder, removed by the test process at exit.
std::string makeTempDir();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Folder of sample photos from Debian's opencv-doc / python3-skimage, or "" when not installed.
std::string opencvSampleDir();
std::string skimageDataDir();

}  // namespace lbtest
