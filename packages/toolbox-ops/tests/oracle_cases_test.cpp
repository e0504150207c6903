// Error texts and positions checked against tables of what the peer decoder
// answered for the same bytes (tests/data/*_cases.txt). The gateway and the
// desktop parent match on those texts, so any drift in wording, position or
// acceptance shows up here with the input that caused it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "protocol/inbound.hpp"
#include "wire/wire.hpp"

namespace oracle_probe {

// One member of each kind of presence, so that missing, null, duplicate and
// short-array handling are all exercised by the record cases.
struct ProbeInputV1 {
  std::string path;
  uint32_t count = 0;
  bool recursive = false;
  std::optional<uint64_t> limit;
  std::optional<std::string> label;
  std::vector<std::string> tags;
};

namespace w = zorv::wire;
inline const w::Record<ProbeInputV1>& describe(w::tag_t<ProbeInputV1>) {
  static const auto d = w::Record<ProbeInputV1>("ProbeInputV1")
                            .field(&ProbeInputV1::path, "path", w::required)
                            .field(&ProbeInputV1::count, "count", w::required)
                            .field(&ProbeInputV1::recursive, "recursive", w::defaulted(false))
                            .field(&ProbeInputV1::limit, "limit", w::optional)
                            .field(&ProbeInputV1::label, "label", w::optional_defaulted)
                            .field(&ProbeInputV1::tags, "tags", w::defaulted(std::vector<std::string>{}));
  return d;
}

}  // namespace oracle_probe

namespace {

struct Case {
  int line = 0;
  std::vector<std::string> fields;  // unescaped
};

// The tables' escapes: \\ \t \n \r and \xHH; everything else is literal.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'x':
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default: ADD_FAILURE() << "bad escape \\" << c << " in " << s;
    }
  }
  return out;
}

std::vector<Case> load(const std::string& name, size_t columns) {
  std::ifstream in(std::string(ZORV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::vector<Case> cases;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    Case c{n, {}};
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) c.fields.push_back(unescape(field));
    if (c.fields.size() != columns) {
      ADD_FAILURE() << name << ":" << n << ": expected " << columns << " columns";
      continue;
    }
    cases.push_back(std::move(c));
  }
  EXPECT_FALSE(cases.empty()) << name;
  return cases;
}

// Bytes as the tables write them, so a failure can be pasted back.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// "OK <value>" compares the parsed value with the one the peer produced;
// both go through nlohmann so that only the values, not their spelling, count.
std::string reader_result(const std::string& input, const std::string& expected) {
  auto v = zorv::json::parse(input);
  if (!v) return v.error().text();
  nlohmann::json ours = zorv::json::to_value(*v);
  if (expected.rfind("OK ", 0) == 0) {
    nlohmann::json theirs = nlohmann::json::parse(expected.substr(3), nullptr, false);
    if (!theirs.is_discarded() && theirs.dump() == ours.dump()) return expected;
  }
  return "OK " + ours.dump();
}

std::string inbound_result(const std::string& input) {
  auto m = zorv::protocol::decode_inbound(input);
  if (!m) return m.error().text();
  const std::string d = zorv::protocol::debug_string(*m);
  size_t k = 0;
  while (k < d.size() && std::isalnum(static_cast<unsigned char>(d[k]))) ++k;
  return "OK " + d.substr(0, k);
}

std::string record_result(const std::string& input) {
  auto v = zorv::json::parse(input);
  if (!v) return v.error().text();
  auto r = zorv::wire::decode_value<oracle_probe::ProbeInputV1>(zorv::json::to_value(*v));
  return r ? "OK" : r.error().text();
}

TEST(OracleCases, ReaderMatchesPeerTexts) {
  for (const Case& c : load("reader_cases.txt", 2)) {
    EXPECT_EQ(reader_result(c.fields[0], c.fields[1]), c.fields[1])
        << "reader_cases.txt:" << c.line << " input: " << shown(c.fields[0]);
  }
}

TEST(OracleCases, DecodersMatchPeerTexts) {
  for (const Case& c : load("decoder_cases.txt", 3)) {
    const std::string& kind = c.fields[0];
    std::string ours;
    if (kind == "inbound") {
      ours = inbound_result(c.fields[1]);
    } else if (kind == "record") {
      ours = record_result(c.fields[1]);
    } else {
      ADD_FAILURE() << "decoder_cases.txt:" << c.line << ": unknown kind " << kind;
      continue;
    }
    EXPECT_EQ(ours, c.fields[2]) << "decoder_cases.txt:" << c.line << " " << kind << " input: " << shown(c.fields[1]);
  }
}

}  // namespace
