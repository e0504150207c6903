/*
 * Tests how a machine's form factor is derived: a model string is classified as laptop or desktop,
 * and the probe runs ioreg found on PATH, then sysctl, with the first answer kept for the life of
 * the process. The FakeTools fixture makes a fresh temporary directory the whole PATH, installs
 * shell scripts there that record their arguments before running a given body, and restores PATH
 * afterwards. The parameterized cases say which scripts exist, what they print and whether sysctl
 * must be reached. The same file checks UUID v4 formatting from 16 bytes and the per-process
 * instance id built on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "platform/random.hpp"
#include "protocol/registration.hpp"

namespace zorv::protocol {
namespace {

namespace fs = std::filesystem;

TEST(ClassifyFormFactor, Table) {
  struct Case {
    const char* model;
    std::optional<std::string> expected;
  };
  // Matching is case-sensitive and finds the name anywhere in the text, so the ioreg-style line
  // classifies too. "Mac mini" and "Mac Studio" must have exactly one space, and a bare "Mac14,3"
  // names no class.
  const Case cases[] = {
      {"MacBookPro18,3", "laptop"},
      {"MacBookAir10,1", "laptop"},
      {"  \"model\" = <\"MacBook10,1\">\n", "laptop"},
      {"Macmini9,1", "desktop"},
      {"Mac mini (2018)", "desktop"},
      {"MacStudio", "desktop"},
      {"Mac Studio", "desktop"},
      {"iMac21,1", "desktop"},
      {"MacPro7,1", "desktop"},
      {"Mac Pro", "desktop"},
      // The laptop test comes first.
      {"iMac MacBook", "laptop"},
      {"Mac14,3", std::nullopt},
      {"", std::nullopt},
      {"macbookpro18,3", std::nullopt},
      {"IMAC", std::nullopt},
      {"Mac  mini", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(classify_form_factor(c.model), c.expected);
  }
}

// Fake `ioreg` and `sysctl` scripts in a directory that is the whole PATH.
// Each script records its arguments, which also shows whether it ran.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory and overwrites the XXXXXX of tmpl in place, so tmpl then holds
    // its path.
    char tmpl[] = "/tmp/zorv-formfactor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // PATH is saved only when set, so TearDown can tell an unset PATH from an empty one and
    // restore either.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
    else unsetenv("PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `body` may use only shell builtins: nothing else is on PATH.
  void install(const std::string& name, const std::string& body) {
    fs::path script = dir_ / name;
    // Each script first writes its arguments, joined by spaces, to NAME.args using the shell's
    // builtin echo, and only then runs body.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" > '" << args_file(name).string() << "'\n"
                          << body << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  fs::path args_file(const std::string& name) const { return dir_ / (name + ".args"); }
  // nullopt means the args file is missing, so the script never ran. Otherwise the result is the
  // file's first line.
  std::optional<std::string> args_of(const std::string& name) const {
    std::ifstream in(args_file(name));
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return line;
  }

  fs::path dir_;
  std::optional<std::string> saved_path_;
};

struct ProbeCase {
  const char* name;
  std::optional<std::string> ioreg;   // script body; nullopt = not installed
  std::optional<std::string> sysctl;  // script body; nullopt = not installed
  std::optional<std::string> expected;
  // Judging by the cases, sysctl is reached when ioreg is absent, exits non-zero, is killed, or
  // prints nothing classifiable. In NoTools it is false only because no sysctl script exists to
  // leave a record.
  bool sysctl_runs;
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public FakeTools, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, FollowsRegistryThenModel) {
  const ProbeCase& c = GetParam();
  if (c.ioreg) install("ioreg", *c.ioreg);
  if (c.sysctl) install("sysctl", *c.sysctl);

  EXPECT_EQ(probe_form_factor(), c.expected);

  if (c.ioreg) {
    EXPECT_EQ(args_of("ioreg"), "-rd1 -n product");
  }
  if (c.sysctl_runs) {
    EXPECT_EQ(args_of("sysctl"), "-n hw.model");
  } else {
    EXPECT_EQ(args_of("sysctl"), std::nullopt) << "sysctl should not have run";
  }
}

// Only a zero exit from ioreg lets its stdout count, and raw bytes in that output do not stop a
// known model name after them from being found. Each case's name field becomes its test id.
INSTANTIATE_TEST_SUITE_P(
    FormFactor, Probe,
    ::testing::Values(
        ProbeCase{"RegistryAnswers", "echo '\"model\" = <\"MacBookPro18,3\">'", "echo Macmini9,1",
                  "laptop", false},
        ProbeCase{"RegistryInvalidUtf8StillRead", "printf '\\377\\376 Macmini9,1\\n'",
                  "echo MacBookAir10,1", "desktop", false},
        ProbeCase{"RegistryFailingIgnored", "echo MacBookPro18,3; exit 1", "echo Macmini9,1",
                  "desktop", true},
        ProbeCase{"RegistryKilledIgnored", "echo MacBookPro18,3; kill -9 $$", "echo iMac21,1",
                  "desktop", true},
        // Only stdout counts: the laptop name on stderr must not be seen.
        ProbeCase{"RegistryWithoutClassAsksModel", "echo Mac14,3; echo MacBookPro18,3 >&2",
                  "echo iMac21,1", "desktop", true},
        ProbeCase{"NeitherClassifies", "echo Mac14,3", "echo Mac14,3", std::nullopt, true},
        ProbeCase{"NoRegistryTool", std::nullopt, "echo MacBookAir10,1", "laptop", true},
        ProbeCase{"ModelFailing", std::nullopt, "echo MacBookAir10,1; exit 255", std::nullopt,
                  true},
        ProbeCase{"NoTools", std::nullopt, std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// The first answer sticks even when the system would now answer differently.
TEST_F(FakeTools, FormFactorIsProbedOncePerProcess) {
  // The first form_factor call runs under the host's PATH, or an empty one if it was unset, so
  // whatever gets cached comes from the host.
  setenv("PATH", saved_path_ ? saved_path_->c_str() : "", 1);
  const std::optional<std::string> first = form_factor();  // a copy, not the cached object
  setenv("PATH", dir_.c_str(), 1);
  // The fake ioreg answers the class that differs from the first: desktop after laptop, laptop
  // otherwise. The ASSERT confirms a fresh probe now disagrees, so an unchanged form_factor()
  // proves the cache.
  install("ioreg", first == "laptop" ? "echo Macmini9,1" : "echo MacBookPro18,3");

  ASSERT_NE(probe_form_factor(), first);
  EXPECT_EQ(form_factor(), first);
}

// The probe's helpers are found on a PATH that commands may change: they
// get a command's environment, without the program's token.
TEST_F(FakeTools, ProbeHelpersGetNoSecretOfTheProgram) {
  setenv("ZORV_TOKEN", "tok-secret", 1);
  const fs::path seen = dir_ / "ioreg.env";
  // The fake ioreg writes its exported environment with the builtin export -p and prints nothing.
  // With no sysctl installed, the probe returns nullopt.
  install("ioreg", "export -p > '" + seen.string() + "'");
  const auto probed = probe_form_factor();
  unsetenv("ZORV_TOKEN");
  EXPECT_EQ(probed, std::nullopt);
  std::ifstream in(seen);
  ASSERT_TRUE(in) << "ioreg did not run";
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("ZORV_TOKEN"), std::string::npos) << env;
}

#ifdef __linux__
// No ioreg here and no hw.model sysctl: the machine has no form factor, and
// nothing else (such as firmware tables) is consulted in their place.
TEST(FormFactor, NoneOnLinux) {
  EXPECT_EQ(probe_form_factor(), std::nullopt);
}
#endif

// Lowercase hex in 8-4-4-4-12 groups, with version nibble 4 and a variant nibble of 8, 9, a or b.
const std::regex uuid_v4_shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(UuidV4, ForcesVersionAndVariantAndKeepsByteOrder) {
  struct Case {
    unsigned char fill;
    bool sequence;
    const char* expected;
  };
  // Bytes print in order as two hex digits each. Byte 6's high nibble is forced to 4 and byte 8's
  // top bits to 10, so fill 0x00 gives 40 and 80, fill 0xff gives 4f and bf, and bytes 0 to 15
  // give 46 and 88.
  const Case cases[] = {
      {0x00, false, "00000000-0000-4000-8000-000000000000"},
      {0xff, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x00, true, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = c.sequence ? static_cast<unsigned char>(i) : c.fill;
    EXPECT_EQ(uuid_v4_from(bytes), c.expected);
  }
}

TEST(UuidV4, RandomDrawsAreWellFormedAndDiffer) {
  unsigned char a[16], b[16];
  platform::fill_random(a, sizeof a);
  platform::fill_random(b, sizeof b);
  const std::string ua = uuid_v4_from(a), ub = uuid_v4_from(b);
  EXPECT_TRUE(std::regex_match(ua, uuid_v4_shape)) << ua;
  EXPECT_TRUE(std::regex_match(ub, uuid_v4_shape)) << ub;
  EXPECT_NE(ua, ub);
}

TEST(ProcessInstanceId, WellFormedAndStable) {
  const std::string& id = process_instance_id();
  EXPECT_TRUE(std::regex_match(id, uuid_v4_shape)) << id;
  // Comparing addresses shows every call returns a reference to the same string object.
  EXPECT_EQ(&process_instance_id(), &id);
  EXPECT_EQ(process_instance_id(), id);
}

}  // namespace
}  // namespace zorv::protocol
