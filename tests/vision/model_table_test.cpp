// The model table as the C++ code sees it (generated from scripts/models/models.tsv): every row is
// found by its logical name, names and files are unique, and the build installed every file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testutil/testutil.h"
#include "vision/model_table.h"

namespace {

using lb::vision::findModel;
using lb::vision::kModelRows;

static_assert(findModel("no-such-model") == nullptr);
static_assert(findModel("") == nullptr);

TEST(ModelTable, EveryRowIsFoundByItsNameAndInstalled) {
    const std::string folder = lbtest::requireModels();
    std::set<std::string> names, files;
    for (const lb::vision::ModelEntry& row : kModelRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(findModel(row.name), &row);
        EXPECT_TRUE(names.insert(row.name).second) << "name twice";
        EXPECT_TRUE(files.insert(row.file).second) << "file twice";
        EXPECT_EQ(std::string(row.sha256).size(), 64u);
        EXPECT_TRUE(lbtest::exists(folder + "/" + row.file));
    }
    // A prefix or a longer name is another name.
    const std::string first = kModelRows[0].name;
    EXPECT_EQ(findModel(first.substr(0, first.size() - 1)), nullptr);
    EXPECT_EQ(findModel(first + "x"), nullptr);
}

}  // namespace
