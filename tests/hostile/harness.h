// Running the tools on hostile input: every run is bounded in time and (outside sanitizer builds)
// in address space, and must end on its own with the tool's own answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.h"

namespace hostile {

// 2 GB of address space: a tool that tried to hold a 100000 x 100000 picture (40 GB) would fail
// its allocation instead of taking the machine down. Sanitizer builds run without the limit.
lbtest::RunLimits boundedRun();

// The peak resident set we accept from a refused run: the tool's libraries plus a margin, far
// below any attempt to hold the claimed picture.
long peakRssBoundKb();

// Runs a tool under boundedRun() and checks that it ended by itself (no hang, no signal).
lbtest::RunResult runBounded(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& input = "");
lbtest::RunResult runBounded(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& input, const lbtest::RunLimits& limits);

// A run whose standard input is a file (read through one shared offset, so the test sees how far
// the tool read) and whose standard output goes to a file, or into a pipe whose reader has gone
// (SIGPIPE ignored, as a parent that ignores it passes on), under boundedRun()'s address limit.
struct FileRun {
    std::string input;
    std::string output;  // empty: the pipe without a reader
    std::string errors;  // where standard error goes
    double killAfterSeconds = 60;
};
struct FileRunResult {
    int status = -1;  // exit status, or 128 + signal
    bool killed = false;
    long peakRssKb = 0;
    long long inputRead = 0;  // offset of standard input when the tool ended
};
FileRunResult runWithFiles(const std::string& tool, const FileRun& run);

// A FIFO, and a Unix socket bound at the path.
void makeFifo(const std::string& path);
void makeSocket(const std::string& path);

// The text as a JSON string literal (quotes included).
std::string jsonText(std::string_view text);

// Names in a folder (no "." or ".."), sorted; hidden ones included.
std::vector<std::string> folderEntries(const std::string& dir);

// A fresh, empty folder for one run's outputs.
std::string freshFolder(const std::string& parent, const std::string& name);

// Test names for suites run once per tool: the tool's name with "_" for "-".
std::string toolTestName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace hostile
