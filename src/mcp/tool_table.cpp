#include "mcp/tool_table.h"

#include "common/ascii.h"

namespace velquoran {

namespace {

bool is_member_name_character(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
}

JsonValue tool(std::string_view name, std::string description, JsonObject properties) {
  JsonObject schema;
  schema.set("type", JsonValue("object"));
  schema.set("properties", JsonValue(std::move(properties)));
  // Every endpoint takes members this table does not know of.
  schema.set("additionalProperties", JsonValue(true));
  JsonObject entry;
  entry.set("name", JsonValue(std::string(name)));
  entry.set("description", JsonValue(std::move(description)));
  entry.set("inputSchema", JsonValue(std::move(schema)));
  return JsonValue(std::move(entry));
}

JsonValue command_tool(const CommandSpec& command) {
  JsonObject properties;
  for (std::string& member : members_named_in(command.description)) {
    JsonObject property;
    property.set("description", JsonValue("请求体的 " + member + " 成员"));
    properties.set(std::move(member), JsonValue(std::move(property)));
  }
  std::string description(command.description);
  description += "\nPOST ";
  description += command.path;
  description += "\n参数对象即请求体，原样发送。";
  return tool(command.name, std::move(description), std::move(properties));
}

}  // namespace

std::vector<std::string> members_named_in(std::string_view description) {
  std::vector<std::string> members;
  for (std::size_t equals = description.find('='); equals != std::string_view::npos;
       equals = description.find('=', equals + 1)) {
    std::size_t start = equals;
    while (start > 0 && is_member_name_character(description[start - 1])) --start;
    if (start == equals) continue;
    std::string name(description.substr(start, equals - start));
    bool seen = false;
    for (const std::string& member : members) seen = seen || member == name;
    if (!seen) members.push_back(std::move(name));
  }
  return members;
}

JsonValue list_tools(const CommandCatalogue& catalogue) {
  JsonArray tools;
  tools.reserve(catalogue.entries.size() + 1);
  for (const CommandSpec& command : catalogue.entries) tools.push_back(command_tool(command));
  tools.push_back(tool(CLIENT_VERSION_TOOL,
                       "通过 IPC 向已启动的 Velquoran 客户端询问其版本号与进程号；无需参数。",
                       JsonObject()));
  JsonObject result;
  result.set("tools", JsonValue(std::move(tools)));
  return JsonValue(std::move(result));
}

bool is_known_tool(const CommandCatalogue& catalogue, std::string_view name) {
  return name == CLIENT_VERSION_TOOL || find_command(catalogue, name) != nullptr;
}

}  // namespace velquoran
