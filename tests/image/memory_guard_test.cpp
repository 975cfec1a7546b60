// The out-of-memory guard every tool wraps its steps in, and the result type it answers with.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>

#include "base/memory.h"
#include "base/result.h"

namespace {

// Also handed to guardMemory by name at the end of the guard test, where its 7 has to come through
// unchanged.
lb::Result<int> ok() { return 7; }

TEST(Result, HoldsAValueOrAnError) {
    lb::Result<int> value = ok();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    // An Error converts straight into a failed Result, its two strings becoming domain and message
    // in that order.
    lb::Result<int> failed = lb::Error{"input", "no such file"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, "input");
    EXPECT_EQ(failed.error().message, "no such file");
    EXPECT_EQ(failed.value_or(3), 3);
    // A default-built Status means success, which is what `return {}` relies on in the steps
    // further down.
    lb::Status done;
    EXPECT_TRUE(done);
    lb::Status refused = lb::Error{"output", "full"};
    EXPECT_FALSE(refused);
}

// What each kind of failure in a step becomes.
TEST(MemoryGuard, AllocationFailuresBecomeTheOutOfMemoryError) {
    // std::function gives the differing lambdas one element type. The StsError entry and the
    // runtime_error can be told from ordinary failures by their text alone, since neither type nor
    // code says memory.
    const std::function<void()> outOfMemory[] = {
        [] { throw std::bad_alloc(); },
        [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 1 bytes", "f", "file", 1); },
        // OpenCV's parallel loops re-raise a worker's bad_alloc with its text.
        [] { throw cv::Exception(cv::Error::StsError, "std::bad_alloc", "f", "file", 1); },
        [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
        [] { throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable"); },
    };
    for (const auto& fail : outOfMemory) {
        // The return type is spelled out because `return 1` alone would make the lambda return a
        // plain int.
        lb::Result<int> r = lb::guardMemory([&]() -> lb::Result<int> {
            fail();
            return 1;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().domain, lb::kOutOfMemory);
    }
    EXPECT_EQ(*lb::guardMemory(ok), 7);
}

TEST(MemoryGuard, OtherFailuresGoOnUp) {
    // Turns a throwing callable into a step returning Status. The inner lambda copies `fail`,
    // because it outlives the parameter.
    auto step = [](auto fail) {
        return [fail]() -> lb::Status {
            fail();
            return {};
        };
    };
    EXPECT_THROW(lb::guardMemory(step([] { throw cv::Exception(cv::Error::StsBadArg, "bad", "f", "file", 1); })),
                 cv::Exception);
    EXPECT_THROW(lb::guardMemory(step([] { throw std::runtime_error("other"); })), std::runtime_error);
    // The message is empty here, so the code StsNoMem alone must be enough; with a different code
    // the function simply returns.
    EXPECT_THROW(lb::rethrowOutOfMemory(cv::Exception(cv::Error::StsNoMem, "", "f", "file", 1)), std::bad_alloc);
    EXPECT_NO_THROW(lb::rethrowOutOfMemory(cv::Exception(cv::Error::StsBadArg, "", "f", "file", 1)));
}

}  // namespace
