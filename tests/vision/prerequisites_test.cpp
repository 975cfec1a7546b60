// What a test says when a sample photo it needs is not installed: it fails, naming the package.
#include <gtest/gtest.h>

#include <string>

#include "testutil/testutil.h"

namespace {

// Checks both outcomes of looking up test prerequisites. A missing photo must raise an error that
// names the Debian package for its sample set and the setup script; an installed one must resolve
// to its full path.
TEST(SamplePhotos, MissingOneFailsNamingThePackageToInstall) {
    struct Case {
        const char* name;
        const char* package;
    };
    for (const Case& c : {Case{"opencv/no-such-photo.jpg", "opencv-doc"}, Case{"alphamat/no/such.png", "opencv-doc"},
                          Case{"skimage/no-such-photo.png", "python3-skimage"},
                          Case{"matplotlib/no-such-photo.jpg", "python-matplotlib-data"}}) {
        SCOPED_TRACE(c.name);
        try {
            lbtest::samplePhoto(c.name);
            // Reached only if samplePhoto returned. The failure is recorded without throwing, so
            // the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const lbtest::MissingPrerequisite& missing) {
            const std::string text = missing.what();
            EXPECT_NE(text.find(std::string("install the Debian package ") + c.package), std::string::npos) << text;
            EXPECT_NE(text.find("scripts/setup"), std::string::npos) << text;
        }
    }
}

TEST(SamplePhotos, InstalledOneIsItsPathAndModelsAreFound) {
    // These expectations hold only on a machine with the sample packages installed at Debian's
    // paths.
    EXPECT_EQ(lbtest::samplePhoto("skimage/astronaut.png"), "/usr/lib/python3/dist-packages/skimage/data/astronaut.png");
    EXPECT_EQ(lbtest::samplePhoto("opencv/messi5.jpg"), "/usr/share/doc/opencv-doc/examples/data/messi5.jpg");
    EXPECT_TRUE(lbtest::exists(lbtest::requireModels()));
    EXPECT_THROW(lbtest::samplePhoto("elsewhere/photo.jpg"), std::invalid_argument);  // not a sample set
}

}  // namespace
