// The add-on runs inside a host that may have called setlocale(LC_ALL, "")
// under any locale: reading numbers, looking up property names and showing
// system errors must come out the same under each as under "C".
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "json/reader.hpp"
#include "search/unicode_sets.hpp"
#include "text/text.hpp"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

// Makes locale `name` ("de_DE.UTF-8") with localedef in the build tree's
// locale directory unless it is there already; empty on success, else why
// not. Each is made aside and renamed into place, so that test processes
// running side by side never see half of one.
std::string make_locale(const std::string& name) {
  const stdfs::path dir = ZORV_TEST_LOCALE_DIR;
  const stdfs::path target = dir / name;
  std::error_code ec;
  if (stdfs::exists(target / "LC_CTYPE", ec)) return "";
  stdfs::create_directories(dir, ec);
  const auto dot = name.find('.');
  const stdfs::path aside = dir / (".making-" + name + "-" + std::to_string(::getpid()));
  const std::string command = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " '" +
                              aside.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (!stdfs::exists(aside / "LC_CTYPE", ec)) {
    stdfs::remove_all(aside, ec);
    return "localedef could not make " + name + " (status " + std::to_string(status) + ")";
  }
  stdfs::rename(aside, target, ec);
  stdfs::remove_all(aside, ec);  // another process made it first
  return stdfs::exists(target / "LC_CTYPE", ec) ? "" : "no " + target.string();
}

// The process in locale `name` for the scope, as a host that adopted it.
class InLocale {
 public:
  explicit InLocale(const std::string& name) {
    why_not_ = make_locale(name);
    if (!why_not_.empty()) return;
    ::setenv("LOCPATH", ZORV_TEST_LOCALE_DIR, 1);
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr) why_not_ = "setlocale refused " + name;
  }
  ~InLocale() { std::setlocale(LC_ALL, "C"); }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string why_not_;
};

const std::vector<std::string> kLocales = {"de_DE.UTF-8", "tr_TR.UTF-8", "tr_TR.ISO-8859-9"};

// Runs `check` under "C" and then under each locale that can be made,
// skipping when none can.
template <class F>
void in_each_locale(F check) {
  {
    SCOPED_TRACE("locale C");
    check();
  }
  std::vector<std::string> missing;
  for (const auto& name : kLocales) {
    InLocale in(name);
    if (!in.why_not().empty()) {
      missing.push_back(in.why_not());
      continue;
    }
    SCOPED_TRACE("locale " + name);
    check();
  }
  if (missing.size() == kLocales.size()) GTEST_SKIP() << "no locale could be made here: " << missing.front();
  for (const auto& m : missing) std::printf("not checked: %s\n", m.c_str());
}

TEST(HostLocale, TheLocalesTakeEffect) {
  // Without this, every test below could pass with the locales never in
  // force.
  InLocale de("de_DE.UTF-8");
  if (!de.why_not().empty()) GTEST_SKIP() << de.why_not();
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(std::strtod("2.5", nullptr), 2.0);
  // Translations of the C library's texts are a package of their own: say
  // whether the error texts below were checked against translated ones.
  std::printf("strerror(ENOENT) under de_DE.UTF-8: %s\n", std::strerror(ENOENT));
}

struct NumberCase {
  const char* text;
  double value;
};

TEST(HostLocale, JsonNumbersReadTheSame) {
  const NumberCase cases[] = {
      {"2.5", 2.5},
      {"0.5", 0.5},
      {"1e-3", 0.001},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"1.5e308", 1.5e308},
      {"1.25E+2", 125},
      {"4.9e-324", 4.9e-324},  // the smallest subnormal
      // Below the smallest subnormal: zero of the number's sign.
      {"1e-999", 0.0},
      {"-1e-999", -0.0},
      {"100e-330", 0.0},  // the leading digits count toward the magnitude
      {"0.0001e-320", 0.0},
      {"0.00001e310", 1e305},
  };
  in_each_locale([&] {
    for (const auto& c : cases) {
      auto r = json::parse(c.text);
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      ASSERT_EQ(r->kind, json::Content::Kind::F64) << c.text;
      EXPECT_EQ(r->num.f64, c.value) << c.text;
      EXPECT_EQ(std::signbit(r->num.f64), std::signbit(c.value)) << c.text;
    }
    // In a document, as a request carries them.
    auto doc = json::parse(R"({"timeout_secs":2.5,"other":[0.5,-1.5e-3]})");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->object[0].value.num.f64, 2.5);
    EXPECT_EQ(doc->object[1].value.array[0].num.f64, 0.5);
    EXPECT_EQ(doc->object[1].value.array[1].num.f64, -0.0015);

    for (const char* too_large : {"1e999", "-1e999", "1.7976931348623159e308", "1000e306"}) {
      auto r = json::parse(too_large);
      ASSERT_FALSE(r) << too_large;
      EXPECT_EQ(r.error().message, "number out of range") << too_large;
    }
  });
}

TEST(HostLocale, NumberTokensAreTakenWholeOrRefused) {
  struct Case {
    const char* token;
    std::optional<json::F64Failure> failure;
    double value;
  };
  const Case cases[] = {
      {"2.5", std::nullopt, 2.5},
      {"-0.0", std::nullopt, -0.0},
      // What a locale-bound reader would stop short in, or read past.
      {"2,5", json::F64Failure::Invalid, 0},
      {"0x10", json::F64Failure::Invalid, 0},
      {"1.5x", json::F64Failure::Invalid, 0},
      {"1e", json::F64Failure::Invalid, 0},
      {" 1", json::F64Failure::Invalid, 0},
      {"+1", json::F64Failure::Invalid, 0},
      {"", json::F64Failure::Invalid, 0},
      {"inf", json::F64Failure::Invalid, 0},
      {"nan", json::F64Failure::Invalid, 0},
      {"1e999", json::F64Failure::OutOfRange, 0},
      // Exponents past any integer: by their sign alone.
      {"1e99999999999999999999", json::F64Failure::OutOfRange, 0},
      {"1e-99999999999999999999", std::nullopt, 0.0},
      {"-1e-99999999999999999999", std::nullopt, -0.0},
  };
  in_each_locale([&] {
    for (const auto& c : cases) {
      auto r = json::read_f64(c.token);
      if (c.failure) {
        ASSERT_FALSE(r) << '"' << c.token << "\" read as " << *r;
        EXPECT_EQ(r.error(), *c.failure) << c.token;
      } else {
        ASSERT_TRUE(r) << c.token;
        EXPECT_EQ(*r, c.value) << c.token;
        EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.token;
      }
    }
  });
}

TEST(HostLocale, PropertyNamesAreFound) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    uint32_t member;
  };
  // Every name with an 'I', which a Turkish tolower leaves or makes a
  // dotless i.
  const Case cases[] = {
      {"Inherited", std::nullopt, 0x0345},
      {"sc", "Inherited", 0x0345},
      {"SC", "INHERITED", 0x0345},
      {"Ideographic", std::nullopt, 0x4E00},
      {"IsIdeographic", std::nullopt, 0x4E00},
      {"Old_Italic", std::nullopt, 0x10300},
      {"OLD ITALIC", std::nullopt, 0x10300},
      {"Is-Old-Italic", std::nullopt, 0x10300},
  };
  in_each_locale([&] {
    for (const auto& c : cases) {
      const auto found = search::unicode_property(c.name, c.value);
      ASSERT_TRUE(found.set) << c.name << ": " << found.error;
      EXPECT_TRUE(found.set->contains(c.member)) << c.name;
    }
  });
}

TEST(HostLocale, SystemErrorTextsAreUntranslated) {
  in_each_locale([] {
    EXPECT_EQ(text::exception_text(std::system_error(ENOENT, std::generic_category(), "opening x")),
              "opening x: No such file or directory");
    EXPECT_EQ(text::exception_text(std::system_error(EAGAIN, std::system_category())),
              "Resource temporarily unavailable");
    EXPECT_EQ(text::exception_text(
                  boost::system::system_error(EMFILE, boost::system::system_category(), "epoll_create1")),
              "epoll_create1: Too many open files [system:24]");
    // Texts of other errors stay as they are.
    EXPECT_EQ(text::exception_text(std::runtime_error("Keine Datei")), "Keine Datei");
    EXPECT_EQ(text::os_error(ENOENT), "No such file or directory (os error 2)");
  });
}

}  // namespace
}  // namespace zorv
