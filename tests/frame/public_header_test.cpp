// The public header against the build: its version macros match the
// project's version, and its table of entry points and their declarations
// match the export table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "zor_math.h"

namespace {

// Ordinal to name, from the export table.
std::map<int, std::string> ExportTable() {
  return {
#define ZOR_MATH_EXPORT(ordinal, name) {ordinal, #name},
#include "zor_math_exports.inc"
#undef ZOR_MATH_EXPORT
  };
}

std::string HeaderText() {
  std::ifstream in(ZOR_MATH_HEADER_PATH);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PublicHeaderTest, VersionMacrosMatchTheProjectVersion) {
  EXPECT_EQ(std::to_string(ZOR_MATH_VERSION_MAJOR) + "." +
                std::to_string(ZOR_MATH_VERSION_MINOR) + "." +
                std::to_string(ZOR_MATH_VERSION_PATCH),
            ZOR_MATH_PROJECT_VERSION);
  static_assert(ZOR_MATH_VERSION == 20200, "2.2.0 compares as 20200");
}

TEST(PublicHeaderTest, TableListsEveryExportUnderItsOrdinal) {
  const std::string text = HeaderText();
  const std::size_t begin =
      text.find("The entry points and their export ordinals");
  const std::size_t end = text.find("Conventions shared by every function");
  ASSERT_NE(begin, std::string::npos) << ZOR_MATH_HEADER_PATH;
  ASSERT_LT(begin, end);
  const std::string table = text.substr(begin, end - begin);

  std::map<int, std::string> listed;
  const std::regex entry(R"((\d+) ([A-Za-z_]\w*))");
  for (std::sregex_iterator m(table.begin(), table.end(), entry), last;
       m != last; ++m) {
    EXPECT_TRUE(listed.emplace(std::stoi((*m)[1]), (*m)[2]).second)
        << "ordinal " << (*m)[1] << " listed twice";
  }
  EXPECT_EQ(listed, ExportTable());
}

TEST(PublicHeaderTest, DeclaresExactlyTheExports) {
  const std::string text = HeaderText();
  int declarations = 0;
  const std::regex declaration(R"(\nZOR_MATH_API\(\w+\) (\w+)\()");
  std::map<std::string, int> declared;
  for (std::sregex_iterator m(text.begin(), text.end(), declaration), last;
       m != last; ++m) {
    ++declared[(*m)[1]];
    ++declarations;
  }
  EXPECT_EQ(declarations, 36);
  for (const auto& [ordinal, name] : ExportTable()) {
    EXPECT_EQ(declared[name], 1) << name;
  }
}

}  // namespace
