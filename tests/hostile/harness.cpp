#include "harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "json/json.h"

namespace hostile {

lbtest::RunLimits boundedRun() {
    lbtest::RunLimits limits;
    limits.killAfterSeconds = 60;  // far beyond any refusal, also in sanitizer builds; only a hang gets there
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

std::string jsonText(std::string_view text) {
    std::string out;
    lb::json::appendString(out, text);
    return out;
}

std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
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
    if (mkdir(dir.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + dir);
    return dir;
}

std::string toolTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

}  // namespace hostile
