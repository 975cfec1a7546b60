// The OpenMP wait policy of the network runner's thread pool.
#include <unistd.h>

#include <cstdlib>

#include "vision/vision.h"

// In the suite's early library: whether it set the policy before libgomp started.
extern "C" bool lbSleepingWaitsSetEarly();

namespace lb::vision {

void restartWithSleepingWaits(char** argv) {
    // Set before libgomp started (the usual case), or given by the caller: no restart.
    if (lbSleepingWaitsSetEarly()) return;
    if (argv == nullptr || argv[0] == nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    execv("/proc/self/exe", argv);
    // No restart (no /proc): the run goes on with spinning waits.
}

}  // namespace lb::vision
