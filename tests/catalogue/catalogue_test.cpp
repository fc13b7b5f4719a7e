#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace velquoran {

namespace {

// Must equal the builder's prefix byte for byte: the failure test cuts off this many bytes and
// compares the rest with the expected reason.
constexpr std::string_view WARNING_PREFIX = "警告：内置代理命令数据解析失败: ";

// Descriptions are left out, so tests that care about them look the command up and compare them
// separately. Rows keep the order of the entries, without sorting.
std::vector<std::pair<std::string, std::string>> names_and_paths(
    const CommandCatalogue& catalogue) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandSpec& entry : catalogue.entries) rows.emplace_back(entry.name, entry.path);
  return rows;
}

// The ten built-ins in name order: what is left when the embedded text cannot be decoded.
const std::vector<std::pair<std::string, std::string>> BUILTINS_ONLY = {
    {"arrange-browsers", "/api/v1/browser/arrange"},
    {"browser-status", "/api/v1/browser/all-browser-status"},
    {"clear-cache", "/api/v1/cache/clear"},
    {"download-browser-core", "/api/v1/browser/download-core"},
    {"foreground-browser", "/api/v1/browser/foreground"},
    {"list-displays", "/api/v1/display/all"},
    {"reset-extension", "/api/v1/browser/reset-extension"},
    {"start-browser", "/api/v1/browser/start"},
    {"stop-all-browsers", "/api/v1/browser/stop-all"},
    {"stop-browser", "/api/v1/browser/stop"},
};

}  // namespace

// The count follows from the data: 19 vip paths and 41 noVip paths make 60, less the one excluded
// upload path is 59, and the ten built-ins bring it to 69. A listed path whose name met an
// existing one would replace that entry and lower the total.
TEST(EmbeddedCatalogue, DecodesIntoSixtyNineUniqueSortedEntries) {
  const CatalogueBuild build = build_command_catalogue_from(PROXY_CATALOGUE_JSON);
  // The message operand is evaluated only when the expectation fails, and then the optional does
  // hold a warning.
  EXPECT_FALSE(build.warning.has_value()) << *build.warning;
  const auto& entries = build.catalogue.entries;
  ASSERT_EQ(entries.size(), 69u);
  // A strict less-than between neighbours proves order and uniqueness together. The comparison is
  // by unsigned bytes, so upper-case letters come before lower-case ones.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(std::string_view(entries[i - 1].name), std::string_view(entries[i].name));
  }
  for (const CommandSpec& entry : entries) {
    EXPECT_TRUE(entry.path.starts_with("/api/v1/")) << entry.name;
    EXPECT_FALSE(entry.description.empty()) << entry.name;
  }
}

// The catalogue a run copies is made when the program is built: it must be the decoding of the
// embedded text, byte for byte, and in the same order.
TEST(EmbeddedCatalogue, BuildTimeTableIsTheDecoding) {
  const CatalogueBuild build = build_command_catalogue_from(PROXY_CATALOGUE_JSON);
  const CommandCatalogue table = build_command_catalogue();
  ASSERT_EQ(table.entries.size(), build.catalogue.entries.size());
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const CommandSpec& made = table.entries[i];
    const CommandSpec& decoded = build.catalogue.entries[i];
    EXPECT_EQ(made.name, decoded.name);
    EXPECT_EQ(made.path, decoded.path) << made.name;
    EXPECT_EQ(made.description, decoded.description) << made.name;
  }
}

// Guards the raw text rather than the decoded entries: two-space indentation, plain line feeds, no
// tabs, and one line feed at the end.
TEST(EmbeddedCatalogue, TextShape) {
  const std::string_view text = PROXY_CATALOGUE_JSON;
  EXPECT_TRUE(text.starts_with("{\n  \"generatedFrom\": \"")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\"\n  ]\n}\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);

  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  // Gives null both for a missing member and for one that is not an array, so one assertion covers
  // both. The pointer leads into `value`, which must outlive it.
  const auto list = [&](std::string_view key) {
    const JsonValue* member = value->find_member(key);
    return member ? std::get_if<JsonArray>(&member->data) : nullptr;
  };
  ASSERT_NE(list("vip"), nullptr);
  ASSERT_NE(list("noVip"), nullptr);
  EXPECT_EQ(list("vip")->size(), 19u);
  EXPECT_EQ(list("noVip")->size(), 41u);
  // A non-string element becomes an empty text, which then fails the comparison instead of
  // dereferencing null.
  const auto text_of = [](const JsonValue& v) { return v.as_string() ? *v.as_string() : ""; };
  EXPECT_EQ(text_of(list("vip")->front()), "/api/v1/account/del");
  EXPECT_EQ(text_of(list("noVip")->back()), "/api/v1/cloud-mobile/upload-file-local");
}

// Mixes built-ins, whose names need not follow from their paths, with proxies, whose names do. The
// subTask and setKeyBox rows show that letter case survives the derivation.
TEST(FindCommand, ExactNamesMapToTheirPaths) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const std::pair<std::string, std::string> rows[] = {
      {"start-browser", "/api/v1/browser/start"},
      {"browser-status", "/api/v1/browser/all-browser-status"},
      {"list-displays", "/api/v1/display/all"},
      {"clear-cache", "/api/v1/cache/clear"},
      {"account-del", "/api/v1/account/del"},
      {"group-list", "/api/v1/group/list"},
      {"env-proxy-update", "/api/v1/env/proxy/update"},
      {"cloud-mobile-group-app-create-custom", "/api/v1/cloud-mobile/group/app/create/custom"},
      {"cloud-mobile-rpa-subTask-cancel", "/api/v1/cloud-mobile/rpa/subTask/cancel"},
      {"cloud-mobile-setKeyBox", "/api/v1/cloud-mobile/setKeyBox"},
      {"cloud-mobile-app-installedList", "/api/v1/cloud-mobile/app/installedList"},
      {"cloud-mobile-upload-file", "/api/v1/cloud-mobile/upload-file"},
      {"cloud-mobile-get-country-time-zone-language-list",
       "/api/v1/cloud-mobile/get-country-time-zone-language-list"},
  };
  for (const auto& [name, path] : rows) {
    const CommandSpec* command = find_command(catalogue, name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
    EXPECT_EQ(command->path, path);
  }
}

// One name, "browser-all-browser-status", is what the path of browser-status would yield by
// derivation; a built-in answers only to its own name. Another, "api-v1-group-list", keeps the
// prefix that derivation removes.
TEST(FindCommand, NoFoldingTrimmingOrPrefixMatching) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const std::string absent[] = {
      "cloud-mobile-upload-file-local",  // excluded although its path is listed
      "client-version",
      "help",
      "",
      "cloud-mobile-setkeybox",
      "cloud-mobile-app-installedlist",
      "Start-Browser",
      "START-BROWSER",
      " start-browser",
      "start-browser ",
      "start",
      "start-browser-x",
      "browser-all-browser-status",
      "api-v1-group-list",
  };
  for (const std::string& name : absent) {
    // The brackets make leading and trailing spaces visible in a failure message.
    EXPECT_EQ(find_command(catalogue, name), nullptr) << "[" << name << "]";
  }
}

// The two lists differ in their wording: a vip entry also says that the team must be on a paid
// plan. Built-ins carry their own descriptions, without the path.
TEST(ProxyDescriptions, CarryTheFullPath) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const CommandSpec* vip = find_command(catalogue, "account-del");
  const CommandSpec* no_vip = find_command(catalogue, "cloud-mobile-rpa-task-save");
  ASSERT_NE(vip, nullptr);
  ASSERT_NE(no_vip, nullptr);
  EXPECT_EQ(vip->description, "透传 /api/v1/account/del（需团队非免费版；body 见服务端文档）");
  EXPECT_EQ(no_vip->description, "透传 /api/v1/cloud-mobile/rpa/task/save（body 见服务端文档）");
  EXPECT_EQ(find_command(catalogue, "start-browser")->description,
            "启动环境（常用 containerCode=）");
  EXPECT_EQ(find_command(catalogue, "download-browser-core")->description,
            "下载内核（建议用 --json）");
}

// The prefix must match exactly, at the start and with its final slash. Each later slash becomes
// one hyphen, so "a//b/" gives "a--b-". The bare prefix gives an empty name, which is distinct
// from no name at all.
TEST(ProxyCommandName, ReplacesSlashesAfterThePrefixOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/api/v1/a/b", "a-b"},      {"/api/v1/Rpa/sub_Task/x.y", "Rpa-sub_Task-x.y"},
      {"/api/v1/a//b/", "a--b-"},  {"/api/v1/", ""},
      {"/api/v2/a", std::nullopt}, {"/API/v1/a", std::nullopt},
      {"api/v1/a", std::nullopt},  {" /api/v1/a", std::nullopt},
      {"/api/v1", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(proxy_command_name(path), name) << path;
}

TEST(MakeCommandCatalogue, LaterEntriesReplacePathAndDescription) {
  const CommandCatalogue catalogue = make_command_catalogue({{"b", "/api/v1/b1", "first"},
                                                             {"B", "/api/v1/B", "upper"},
                                                             {"a", "/api/v1/a", "a"},
                                                             {"b", "/api/v1/b2", "second"},
                                                             {"é", "/api/v1/e", "e"},
                                                             {"b", "/api/v1/b3", "third"}});
  EXPECT_EQ(names_and_paths(catalogue),
            (std::vector<std::pair<std::string, std::string>>{
                {"B", "/api/v1/B"}, {"a", "/api/v1/a"}, {"b", "/api/v1/b3"}, {"é", "/api/v1/e"}}));
  EXPECT_EQ(find_command(catalogue, "b")->description, "third");
}

TEST(BuildCatalogueFrom, ProxiesReplaceEarlierEntriesOfTheSameName) {
  // "/api/v1/start-browser" names a built-in; "a/b" in noVip takes the name of "a-b" in vip.
  const CatalogueBuild build = build_command_catalogue_from(R"({
    "generatedFrom": [1, {"x": null}],
    "extra": "ignored",
    "vip": ["/api/v1/start-browser", "/api/v1/a-b", "/other/c", "/api/v1/cloud-mobile/upload-file-local"],
    "noVip": ["/api/v1/a/b"]
  })");
  ASSERT_FALSE(build.warning.has_value()) << *build.warning;
  // Ten built-ins plus "a-b". The start-browser path replaces a built-in, "/other/c" lacks the
  // prefix, the local upload path is excluded, and "a/b" reuses an existing name.
  ASSERT_EQ(build.catalogue.entries.size(), 11u);

  const CommandSpec* start = find_command(build.catalogue, "start-browser");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->path, "/api/v1/start-browser");
  EXPECT_EQ(start->description, "透传 /api/v1/start-browser（需团队非免费版；body 见服务端文档）");

  // The noVip entry wins over the vip one, and its description replaces the other too, so the
  // paid-plan note is gone.
  const CommandSpec* ab = find_command(build.catalogue, "a-b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->path, "/api/v1/a/b");
  EXPECT_EQ(ab->description, "透传 /api/v1/a/b（body 见服务端文档）");
}

// An absent list counts as empty and raises no warning, unlike a list that is present as null,
// which the failure cases below reject.
TEST(BuildCatalogueFrom, MissingListsAreEmpty) {
  for (const std::string_view text : {"{}", " \n{ \"generatedFrom\": \"x\" }\n"}) {
    const CatalogueBuild build = build_command_catalogue_from(text);
    EXPECT_FALSE(build.warning.has_value()) << text;
    EXPECT_EQ(names_and_paths(build.catalogue), BUILTINS_ONLY) << text;
  }
  const CatalogueBuild only_no_vip = build_command_catalogue_from(R"({"noVip": ["/api/v1/x"]})");
  EXPECT_FALSE(only_no_vip.warning.has_value());
  EXPECT_EQ(only_no_vip.catalogue.entries.size(), 11u);
}

// Decoding is all or nothing: a valid path ahead of a bad element, as in the last case, adds no
// command.
TEST(BuildCatalogueFrom, UndecodableTextLeavesTheBuiltinsAndAWarning) {
  struct Case {
    std::string text;
    std::string reason;  // empty: whatever the JSON reader says
  };
  // Positions count from 1 and name the closing quote of the member's key, even when its value is
  // at fault. In {"vip": ...} the brace is column 1 and the key spans columns 2 to 6, hence column
  // 6.
  const Case cases[] = {
      {"", ""},
      {"{\"vip\": [\"/api/v1/a\",]}", ""},
      {"{\"vip\": []} trailing", ""},
      {"[\"/api/v1/a\"]", ""},
      {"\"vip\"", ""},
      {"{\"vip\": [],\n \"noVip\": [],\n \"vip\": [\"/api/v1/a\"]}",
       "duplicate field `vip` at line 3 column 6"},
      {"{\"noVip\": [], \"noVip\": []}", "duplicate field `noVip` at line 1 column 21"},
      {"{\"vip\": \"/api/v1/a\"}",
       "invalid type: field `vip` must be an array of strings at line 1 column 6"},
      {"{\"x\": 1,\n  \"noVip\": null}",
       "invalid type: field `noVip` must be an array of strings at line 2 column 9"},
      {"{\"vip\": [\"/api/v1/a\", 5]}",
       "invalid type: field `vip` holds an element that is not a string at line 1 column 6"},
  };
  for (const Case& c : cases) {
    const CatalogueBuild build = build_command_catalogue_from(c.text);
    ASSERT_TRUE(build.warning.has_value()) << c.text;
    EXPECT_TRUE(build.warning->starts_with(WARNING_PREFIX)) << *build.warning;
    // The warning must stay on one line even for an input that itself spans several.
    EXPECT_EQ(build.warning->find('\n'), std::string::npos) << *build.warning;
    const std::string reason = build.warning->substr(WARNING_PREFIX.size());
    if (c.reason.empty()) {
      EXPECT_FALSE(reason.empty()) << c.text;
    } else {
      EXPECT_EQ(reason, c.reason) << c.text;
    }
    EXPECT_EQ(names_and_paths(build.catalogue), BUILTINS_ONLY) << c.text;
  }
}

}  // namespace velquoran
