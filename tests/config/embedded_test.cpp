/*
 * Checks that the built-in configuration text equals its source file and still has the expected
 * sections and number of settings.
 */
#include "config/embedded.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarven::config {
namespace {

// Counts settings recursively: a map adds up its entries, while anything else, a whole list
// included, is one leaf. {a: 1, b: {c: 2, d: 3}} gives 3.
size_t CountLeaves(const YAML::Node& node) {
  if (!node.IsMap()) return 1;
  size_t leaves = 0;
  for (const auto& entry : node)
    leaves += CountLeaves(entry.second);
  return leaves;
}

TEST(EmbeddedConfigTest, CarriesTheSourceFileByteForByte) {
  std::ifstream source(TARVEN_DEFAULT_CONFIG_PATH, std::ios::binary);
  ASSERT_TRUE(source) << TARVEN_DEFAULT_CONFIG_PATH;
  std::stringstream bytes;
  bytes << source.rdbuf();

  Result<std::string_view> embedded = getEmbeddedConfig();
  ASSERT_TRUE(embedded.ok());
  EXPECT_EQ(*embedded, bytes.str());
}

TEST(EmbeddedConfigTest, HoldsEveryKeyGroupedBySection) {
  const YAML::Node root = YAML::Load(std::string(*getEmbeddedConfig()));
  std::vector<std::string> sections;
  for (const auto& entry : root)
    sections.push_back(entry.first.as<std::string>());
  EXPECT_EQ(sections,
            (std::vector<std::string>{"server", "database", "redis", "storage", "logging", "queue",
                                      "jwt", "middleware", "sms", "default_admin", "admin"}));
  // Adding or removing a default changes this total, to which each of the three queue weights adds
  // one.
  EXPECT_EQ(CountLeaves(root), 89u);
  EXPECT_EQ(root["queue"]["queues"].size(), 3u);
}

}  // namespace
}  // namespace tarven::config
