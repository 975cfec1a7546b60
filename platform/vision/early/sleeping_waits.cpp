// A library of one initializer that sets the OpenMP wait policy before libgomp reads it.
//
// libgomp reads OMP_WAIT_POLICY once, in its own initializer, before main; spinning waits stall a
// pass beside other busy processes. A shared library's initializer runs after those of the
// libraries it needs (only libc here) and, among libraries that do not need each other, the one
// named later in the executable runs earlier: linked right after libgomp, this one runs before
// libgomp's. So the tool starts once with sleeping waits instead of starting itself again. The
// executable's own initializers and preinit functions are too late or too early (libc's
// initializer sets the environment back to the one the process was given).
#include <cstdlib>

namespace {

bool setHere = false;

[[gnu::constructor]] void sleepingWaits() {
    if (std::getenv("OMP_WAIT_POLICY") == nullptr) setHere = setenv("OMP_WAIT_POLICY", "PASSIVE", 0) == 0;
}

}  // namespace

// Whether the policy came from here (the caller gave none); referenced so that the linker keeps
// the library.
extern "C" bool lbSleepingWaitsSetEarly() { return setHere; }
