// The options: each ends the program with its status, and a run goes on only without one.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  std::string out;  // a part of standard output ("" = nothing)
  std::string err;  // a part of standard error ("" = nothing)
};

// Each row is expected to end the program: status 0 for a request that is served, 2 for a usage
// error.
const ArgumentsCase kCases[] = {
    {"Help", {"--help"}, 0, "Usage: KRT61xInit [--check | --help | --version]\n", ""},
    {"Version", {"--version"}, 0, "KRT61xInit " KRT_VERSION "\n", ""},
    {"UnknownOption", {"--hlep"}, 2, "", "KRT61xInit: unknown argument '--hlep'\nUsage: "},
    {"BareWord", {"check"}, 2, "", "KRT61xInit: unknown argument 'check'\n"},
    {"EmptyArgument", {""}, 2, "", "KRT61xInit: unknown argument ''\n"},
    {"TwoOptions", {"--version", "--help"}, 2, "", "KRT61xInit: one option at a time\n"},
};

class ArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, EndWithTheirStatus) {
  const ArgumentsCase& c = GetParam();
  std::vector<char*> argv;
  std::vector<std::string> storage = c.arguments;
  // The pointers lead into the strings of storage, so storage must stay unchanged and alive until
  // HandleArguments returns. There is no program name in front.
  for (std::string& a : storage) argv.push_back(a.data());
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<int> status = cli::HandleArguments(argv, out, err);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.status);
  // An empty expectation needs its own branch: find("") succeeds on whatever was written and would
  // prove nothing.
  if (c.out.empty()) EXPECT_EQ(out.str(), "");
  else EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
  if (c.err.empty()) EXPECT_EQ(err.str(), "");
  else EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
}

// googletest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

// The name becomes part of the test's name, so it must be unique in kCases and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsTest, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ArgumentsTest, NoArgumentsGoOnWithTheRun) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(cli::HandleArguments({}, out, err).has_value());
  EXPECT_EQ(out.str() + err.str(), "");
}

}  // namespace
