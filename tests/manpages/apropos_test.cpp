// The built manual pages, indexed as the system indexes installed pages
// (mandb), are all found by a search for the package's name: an operator who
// knows only "teskov" finds every page with `apropos teskov`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

TEST(ManualPages, AproposTeskovFindsEveryPage) {
  struct Page {
    const char* name;
    const char* section;
  };
  const std::vector<Page> pages = {
      {"loader", "8"}, {"sentry", "8"}, {"stopper", "1"}, {"teskov.xml", "5"}, {"teskov", "7"}};
  const testsupport::TempDir tree;
  for (const Page& page : pages) {
    const std::string file = std::string(page.name) + "." + page.section + MAN_SUFFIX + ".gz";
    fs::create_directories(tree / ("man" + std::string(page.section)));
    fs::copy_file(fs::path(MAN_BUILD_DIR) / file,
                  tree / ("man" + std::string(page.section) + "/" + file));
  }
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8",
                                        "MANPATH=" + tree.path()};
  const testsupport::Outcome indexed =
      testsupport::RunProgram({.argv = {MANDB_PROGRAM, "-q", "-c", tree.path()}, .env = env});
  ASSERT_EQ(indexed.exitStatus, 0) << indexed.out << indexed.err;

  const testsupport::Outcome found =
      testsupport::RunProgram({.argv = {APROPOS_PROGRAM, "teskov"}, .env = env});
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  for (const Page& page : pages) {
    const std::string entry = std::string(page.name) + " (" + page.section + MAN_SUFFIX + ")";
    EXPECT_NE(("\n" + found.out).find("\n" + entry + " "), std::string::npos)
        << entry << " is not found:\n"
        << found.out;
  }
}

}  // namespace
