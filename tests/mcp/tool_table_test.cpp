#include "mcp/tool_table.h"

#include <gtest/gtest.h>

#include <set>

namespace velquoran {

TEST(MembersNamedIn, FindsTheNamesBeforeEachEqualsSign) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"启动环境（常用 containerCode=）", {"containerCode"}},
      {"a=1 b_2= a= =x", {"a", "b_2"}},
      {"透传 /api/v1/env/list（body 见服务端文档）", {}},
      {"", {}},
  };
  for (const auto& [description, members] : cases) {
    EXPECT_EQ(members_named_in(description), members) << description;
  }
}

TEST(ListTools, OneToolPerSubcommandAndClientVersionEachWithItsPathAndAnObjectSchema) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const JsonValue listed = list_tools(catalogue);
  const auto* tools = std::get_if<JsonArray>(&listed.find_member("tools")->data);
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->size(), catalogue.entries.size() + 1);

  std::set<std::string> names;
  for (const JsonValue& tool : *tools) {
    const std::string name = *tool.find_member("name")->as_string();
    EXPECT_TRUE(names.insert(name).second) << name;
    const JsonValue* schema = tool.find_member("inputSchema");
    ASSERT_NE(schema, nullptr) << name;
    EXPECT_EQ(*schema->find_member("type"), JsonValue("object")) << name;
    EXPECT_EQ(*schema->find_member("additionalProperties"), JsonValue(true)) << name;
    const std::string description = *tool.find_member("description")->as_string();
    if (const CommandSpec* command = find_command(catalogue, name)) {
      EXPECT_NE(description.find(std::string(command->description)), std::string::npos) << name;
      EXPECT_NE(description.find("POST " + std::string(command->path)), std::string::npos) << name;
    } else {
      EXPECT_EQ(name, CLIENT_VERSION_TOOL);
    }
  }
  EXPECT_TRUE(is_known_tool(catalogue, "client-version"));
  EXPECT_TRUE(is_known_tool(catalogue, "env-list"));
  EXPECT_FALSE(is_known_tool(catalogue, "help"));

  const JsonValue& start = (*tools)[static_cast<std::size_t>(
      find_command(catalogue, "start-browser") - catalogue.entries.data())];
  EXPECT_NE(
      start.find_member("inputSchema")->find_member("properties")->find_member("containerCode"),
      nullptr);
}

}  // namespace velquoran
