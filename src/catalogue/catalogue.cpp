#include "catalogue/catalogue.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "common/console.h"
#include "json/json.h"

namespace velquoran {

// One path per line, so that adding or removing an endpoint is a one-line change.
const std::string_view PROXY_CATALOGUE_JSON = R"json({
  "generatedFrom": "Local API route table: POST endpoints under /api/v1/",
  "vip": [
    "/api/v1/account/del",
    "/api/v1/account/list",
    "/api/v1/account/update",
    "/api/v1/container/add-account",
    "/api/v1/container/batch-update-remark",
    "/api/v1/container/update-container-base",
    "/api/v1/container/webgl-renderer-list",
    "/api/v1/env/create",
    "/api/v1/env/del",
    "/api/v1/env/export-cookie",
    "/api/v1/env/import-cookie",
    "/api/v1/env/list",
    "/api/v1/env/proxy/update",
    "/api/v1/env/random-ua",
    "/api/v1/env/refresh-fingerprint",
    "/api/v1/env/update",
    "/api/v1/group/create",
    "/api/v1/group/del",
    "/api/v1/group/list"
  ],
  "noVip": [
    "/api/v1/cloud-mobile/add-mobile",
    "/api/v1/cloud-mobile/app/install",
    "/api/v1/cloud-mobile/app/installedList",
    "/api/v1/cloud-mobile/app/page",
    "/api/v1/cloud-mobile/app/restart",
    "/api/v1/cloud-mobile/app/start",
    "/api/v1/cloud-mobile/app/stop",
    "/api/v1/cloud-mobile/app/uninstall",
    "/api/v1/cloud-mobile/batch-update-adb",
    "/api/v1/cloud-mobile/brand/models",
    "/api/v1/cloud-mobile/del-mobile-batch",
    "/api/v1/cloud-mobile/exe-command",
    "/api/v1/cloud-mobile/get-country-time-zone-language-list",
    "/api/v1/cloud-mobile/get-s3-url",
    "/api/v1/cloud-mobile/get-upload-url",
    "/api/v1/cloud-mobile/group/app/create",
    "/api/v1/cloud-mobile/group/app/create/custom",
    "/api/v1/cloud-mobile/list-adb",
    "/api/v1/cloud-mobile/mobile-page",
    "/api/v1/cloud-mobile/mobile-product-list",
    "/api/v1/cloud-mobile/new-machine",
    "/api/v1/cloud-mobile/new-machine-status",
    "/api/v1/cloud-mobile/power-on-mobile",
    "/api/v1/cloud-mobile/reset-sys",
    "/api/v1/cloud-mobile/rpa/onceTask/save",
    "/api/v1/cloud-mobile/rpa/subTask/cancel",
    "/api/v1/cloud-mobile/rpa/subTask/detail",
    "/api/v1/cloud-mobile/rpa/subTask/page",
    "/api/v1/cloud-mobile/rpa/task/cancel",
    "/api/v1/cloud-mobile/rpa/task/page",
    "/api/v1/cloud-mobile/rpa/task/save",
    "/api/v1/cloud-mobile/rpa/template/market/page",
    "/api/v1/cloud-mobile/rpa/template/personal/page",
    "/api/v1/cloud-mobile/set-tag",
    "/api/v1/cloud-mobile/setKeyBox",
    "/api/v1/cloud-mobile/shutdown-mobile",
    "/api/v1/cloud-mobile/simulateSendSms",
    "/api/v1/cloud-mobile/update",
    "/api/v1/cloud-mobile/update-proxy",
    "/api/v1/cloud-mobile/upload-file",
    "/api/v1/cloud-mobile/upload-file-local"
  ]
}
)json";

namespace {

// The views point at string literals, so the table can be constexpr and owns nothing; the builder
// copies each row into owned strings.
struct BuiltinCommand {
  std::string_view name;
  std::string_view path;
  std::string_view description;
};

// Hand-written names that do not follow the proxy naming rule.
constexpr std::array<BuiltinCommand, 10> BUILTIN_COMMANDS = {{
    {"start-browser", "/api/v1/browser/start", "启动环境（常用 containerCode=）"},
    {"stop-browser", "/api/v1/browser/stop", "关闭环境"},
    {"foreground-browser", "/api/v1/browser/foreground", "已打开环境窗口置前"},
    {"clear-cache", "/api/v1/cache/clear", "清理缓存"},
    {"stop-all-browsers", "/api/v1/browser/stop-all", "关闭全部浏览器"},
    {"browser-status", "/api/v1/browser/all-browser-status", "环境运行状态"},
    {"list-displays", "/api/v1/display/all", "列出显示器"},
    {"arrange-browsers", "/api/v1/browser/arrange", "排列窗口"},
    {"download-browser-core", "/api/v1/browser/download-core", "下载内核（建议用 --json）"},
    {"reset-extension", "/api/v1/browser/reset-extension", "重置扩展"},
}};

// Paths of the route table that are deliberately not offered as subcommands.
constexpr std::array<std::string_view, 1> EXCLUDED_PROXY_PATHS = {
    "/api/v1/cloud-mobile/upload-file-local",
};

// A proxy description is this lead, the path and one of the two tails: "/api/v1/env/list" from the
// vip list becomes "透传 /api/v1/env/list（需团队非免费版；body 见服务端文档）".
constexpr std::string_view DESCRIPTION_LEAD = "透传 ";
constexpr std::string_view VIP_DESCRIPTION_TAIL = "（需团队非免费版；body 见服务端文档）";
constexpr std::string_view NO_VIP_DESCRIPTION_TAIL = "（body 见服务端文档）";

constexpr std::string_view WARNING_PREFIX = "警告：内置代理命令数据解析失败: ";

// A list whose key is absent from the text stays empty, which does not count as an error.
struct ProxyPathnames {
  std::vector<std::string> vip;
  std::vector<std::string> noVip;
};

// The position is the one recorded for the member, so a bad element inside a list is reported at
// its member and not at its own place.
std::string at_position(std::string reason, const JsonMemberInText& member) {
  reason += " at line ";
  reason += std::to_string(member.line);
  reason += " column ";
  reason += std::to_string(member.column);
  return reason;
}

// Moves the strings out of one list member; anything but an array of strings is an error.
std::expected<std::vector<std::string>, std::string> take_path_list(JsonMemberInText& member) {
  // get_if gives a null pointer for any other kind of value, so a wrong type becomes an error
  // message and not an exception.
  auto* array = std::get_if<JsonArray>(&member.value.data);
  if (array == nullptr) {
    return std::unexpected(at_position(
        "invalid type: field `" + member.key + "` must be an array of strings", member));
  }
  std::vector<std::string> paths;
  paths.reserve(array->size());
  for (JsonValue& element : *array) {
    auto* path = std::get_if<std::string>(&element.data);
    if (path == nullptr) {
      return std::unexpected(at_position(
          "invalid type: field `" + member.key + "` holds an element that is not a string",
          member));
    }
    // This hollows out the member's strings. If a later element fails, the message still works
    // because it uses only the key and position, which are never moved from.
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Keys other than the two lists, such as "generatedFrom", are skipped whatever their value. The
// first failure ends the decoding, and lists already taken are dropped with it, so a caller gets
// both lists or neither.
std::expected<ProxyPathnames, std::string> decode_proxy_pathnames(std::string_view text) {
  auto members = parse_json_object_members(text);
  if (!members) return std::unexpected(std::move(members.error()));

  ProxyPathnames pathnames;
  bool seen_vip = false;
  bool seen_no_vip = false;
  for (JsonMemberInText& member : *members) {
    // The two pointers let both keys share the duplicate check and the decoding below.
    std::vector<std::string>* target = nullptr;
    bool* seen = nullptr;
    if (member.key == "vip") {
      target = &pathnames.vip;
      seen = &seen_vip;
    } else if (member.key == "noVip") {
      target = &pathnames.noVip;
      seen = &seen_no_vip;
    } else {
      continue;
    }
    // Tested before the value is read, so a second "vip" is reported as a duplicate even if its
    // value also has the wrong type. Without this test the second list would replace the first.
    if (*seen) {
      return std::unexpected(at_position("duplicate field `" + member.key + "`", member));
    }
    *seen = true;
    auto paths = take_path_list(member);
    if (!paths) return std::unexpected(std::move(paths.error()));
    *target = std::move(*paths);
  }
  return pathnames;
}

// The whole path must match exactly, including case.
bool is_excluded(std::string_view path) {
  return std::find(EXCLUDED_PROXY_PATHS.begin(), EXCLUDED_PROXY_PATHS.end(), path) !=
         EXCLUDED_PROXY_PATHS.end();
}

bool has_proxy_name(std::string_view path) {
  return path.starts_with(PROXY_PATH_PREFIX);
}

// The name of a path that has one, written at `out`; returns its end.
char* write_proxy_command_name(std::string_view path, char* out) {
  return std::replace_copy(path.begin() + PROXY_PATH_PREFIX.size(), path.end(), out, '/', '-');
}

// The texts of the proxies made from `lists`, each list with its description tail, in one
// block; their entries are appended to `entries`.
std::unique_ptr<char[]> add_proxies(
    std::vector<CommandSpec>& entries,
    std::span<const std::pair<const std::vector<std::string>*, std::string_view>> lists) {
  const auto taken = [](const std::string& path) {
    return !is_excluded(path) && has_proxy_name(path);
  };
  std::size_t size = 0;
  for (const auto& [paths, tail] : lists) {
    for (const std::string& path : *paths) {
      // The name, the path, and the description holding the path.
      if (taken(path)) size += 3 * path.size() + DESCRIPTION_LEAD.size() + tail.size();
    }
  }
  auto texts = std::make_unique_for_overwrite<char[]>(size);
  char* at = texts.get();
  const auto put = [&](std::initializer_list<std::string_view> parts) {
    const char* const start = at;
    for (const std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    return std::string_view(start, static_cast<std::size_t>(at - start));
  };
  for (const auto& [paths, tail] : lists) {
    for (const std::string& path : *paths) {
      if (!taken(path)) continue;
      const std::string_view name(at, path.size() - PROXY_PATH_PREFIX.size());
      at = write_proxy_command_name(path, at);
      entries.push_back(CommandSpec{
          .name = name, .path = put({path}), .description = put({DESCRIPTION_LEAD, path, tail})});
    }
  }
  return texts;
}

// Gives the first entry whose name is not less than the one sought, or the end. That entry may
// have a different name, so callers must compare before using it. The entries must already be
// sorted.
auto lower_bound_name(const std::vector<CommandSpec>& entries, std::string_view name) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const CommandSpec& entry, std::string_view n) {
                            return std::string_view(entry.name) < n;
                          });
}

}  // namespace

std::optional<std::string> proxy_command_name(std::string_view path) {
  if (!has_proxy_name(path)) return std::nullopt;
  std::string name(path.size() - PROXY_PATH_PREFIX.size(), '\0');
  write_proxy_command_name(path, name.data());
  return name;
}

CommandCatalogue make_command_catalogue(std::vector<CommandSpec> entries) {
  // Put in order once rather than inserted one by one into a sorted vector, which moved most of
  // it for each entry. std::string_view compares through char_traits<char>, which orders bytes
  // as unsigned; the sort is stable, so of a repeated name the last entry comes last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; });
  CommandCatalogue catalogue;
  catalogue.entries.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && entries[k + 1].name == entries[k].name) continue;
    catalogue.entries.push_back(entries[k]);
  }
  return catalogue;
}

// The result points into the catalogue's vector and holds only until an entry is inserted or the
// catalogue is destroyed.
const CommandSpec* find_command(const CommandCatalogue& catalogue, std::string_view name) {
  const auto it = lower_bound_name(catalogue.entries, name);
  if (it == catalogue.entries.end() || it->name != name) return nullptr;
  return &*it;
}

CatalogueBuild build_command_catalogue_from(std::string_view proxy_catalogue_json) {
  CatalogueBuild build;
  auto pathnames = decode_proxy_pathnames(proxy_catalogue_json);

  std::vector<CommandSpec> entries;
  const std::size_t proxies = pathnames ? pathnames->vip.size() + pathnames->noVip.size() : 0;
  entries.reserve(BUILTIN_COMMANDS.size() + proxies);
  for (const BuiltinCommand& row : BUILTIN_COMMANDS) {
    entries.push_back(
        CommandSpec{.name = row.name, .path = row.path, .description = row.description});
  }

  std::unique_ptr<char[]> texts;
  if (!pathnames) {
    build.warning = std::string(WARNING_PREFIX) + pathnames.error();
  } else {
    const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
        {&pathnames->vip, VIP_DESCRIPTION_TAIL}, {&pathnames->noVip, NO_VIP_DESCRIPTION_TAIL}};
    texts = add_proxies(entries, lists);
  }
  build.catalogue = make_command_catalogue(std::move(entries));
  build.catalogue.texts = std::move(texts);
  return build;
}

}  // namespace velquoran
