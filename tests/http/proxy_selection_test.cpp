#include "http/proxy_selection.h"

#include <gtest/gtest.h>

#include <map>

namespace velquoran {

namespace {

ProxySettings settings_from(std::map<std::string, std::string> environment) {
  return read_proxy_settings([&](const char* name) -> std::optional<std::string> {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxySettingsTest, PicksVariablesInPrecedenceOrder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HTTP_PROXY", "a"}, {"http_proxy", "b"}, {"ALL_PROXY", "c"}}, "a", std::nullopt},
      {{{"http_proxy", "b"}, {"ALL_PROXY", "c"}}, "b", std::nullopt},
      {{{"ALL_PROXY", "c"}, {"all_proxy", "d"}}, "c", std::nullopt},
      {{{"all_proxy", "d"}}, "d", std::nullopt},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "b"}}, "b", std::nullopt},
      // Under CGI the upper-case name is filled from a request header.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "a"}, {"http_proxy", "b"}}, "b", std::nullopt},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "a"}, {"ALL_PROXY", "c"}}, "c", std::nullopt},
      {{{"HTTPS_PROXY", "s"}, {"https_proxy", "s"}}, std::nullopt, std::nullopt},
      {{{"NO_PROXY", "x"}, {"no_proxy", "y"}}, std::nullopt, "x"},
      {{{"NO_PROXY", ""}, {"no_proxy", "y"}}, std::nullopt, "y"},
  };
  for (const Case& c : cases) {
    const ProxySettings settings = settings_from(c.environment);
    EXPECT_EQ(settings.proxy, c.proxy);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
}

enum class Route { kDirect, kProxy, kUnusable };

struct SelectionCase {
  const char* destination;
  const char* proxy;
  const char* no_proxy;  // nullptr: unset
  Route route;
};

TEST(ProxySelectionTest, RoutesByDestinationNoProxyAndLoopback) {
  const SelectionCase cases[] = {
      {"http://example.invalid:1/", nullptr, nullptr, Route::kDirect},
      {"http://example.invalid:1/", "proxy.test:3128", nullptr, Route::kProxy},
      // The key must never reach a proxy in clear: loopback goes direct whatever is set.
      {"http://127.0.0.1:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://127.200.3.4:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://localhost:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://LOCALHOST.:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://[::1]:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      // The unspecified address reaches this machine as well.
      {"http://0.0.0.0:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://[::]:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://[::ffff:127.0.0.2]/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://0.0.0.1/", "proxy.test:3128", nullptr, Route::kProxy},
      {"http://[::ffff:127.0.0.1]:6873/", "proxy.test:3128", nullptr, Route::kDirect},
      {"http://127.0.0.1:6873/", "socks5://proxy.test:1080", nullptr, Route::kDirect},
      {"http://128.0.0.1:6873/", "proxy.test:3128", nullptr, Route::kProxy},
      {"http://[::2]:6873/", "proxy.test:3128", nullptr, Route::kProxy},
      {"http://localhost.example:1/", "proxy.test:3128", nullptr, Route::kProxy},
      // Only plain-HTTP proxies can carry the request.
      {"http://example.invalid/", "socks5://proxy.test:1080", nullptr, Route::kUnusable},
      {"http://example.invalid/", "https://proxy.test", nullptr, Route::kUnusable},
      {"http://example.invalid/", "http://", nullptr, Route::kUnusable},
      {"http://example.invalid/", "proxy test:1", nullptr, Route::kUnusable},
      {"http://example.invalid/", "socks5://proxy.test:1080", "example.invalid", Route::kDirect},
      // NO_PROXY forms.
      {"http://example.invalid/", "p.test", "*", Route::kDirect},
      {"http://example.invalid/", "p.test", "example.invalid", Route::kDirect},
      {"http://api.example.invalid/", "p.test", "example.invalid", Route::kDirect},
      {"http://badexample.invalid/", "p.test", "example.invalid", Route::kProxy},
      {"http://example.invalid/", "p.test", ".example.invalid", Route::kDirect},
      {"http://a.example.invalid/", "p.test", ".example.invalid", Route::kDirect},
      {"http://example.invalid/", "p.test", " other.test , EXAMPLE.invalid ", Route::kDirect},
      {"http://example.invalid/", "p.test", "other.test,,invalid.example", Route::kProxy},
      {"http://example.invalid/", "p.test", "*.example.invalid", Route::kProxy},
      {"http://10.1.2.3/", "p.test", "10.1.2.3", Route::kDirect},
      {"http://10.1.2.4/", "p.test", "10.1.2.3", Route::kProxy},
      {"http://10.200.0.1/", "p.test", "10.0.0.0/8", Route::kDirect},
      {"http://11.0.0.1/", "p.test", "10.0.0.0/8", Route::kProxy},
      {"http://0.0.0.0:5/", "p.test", "0.0.0.0/8", Route::kDirect},
      {"http://10.example/", "p.test", "10.0.0.0/8", Route::kProxy},
      {"http://[fd12::1]/", "p.test", "fd00::/8", Route::kDirect},
      {"http://[fe80::1]/", "p.test", "fd00::/8", Route::kProxy},
      {"http://[fd00::1]/", "p.test", "[fd00::1]", Route::kDirect},
      {"http://10.1.2.3/", "p.test", "10.1.2.3/33", Route::kProxy},
  };
  for (const SelectionCase& c : cases) {
    const auto destination = parse_http_url(c.destination);
    ASSERT_TRUE(destination.has_value()) << c.destination;
    ProxySettings settings;
    if (c.proxy != nullptr) settings.proxy = c.proxy;
    if (c.no_proxy != nullptr) settings.no_proxy = c.no_proxy;
    const auto selected = select_proxy(*destination, settings);
    const Route route = !selected ? Route::kUnusable : *selected ? Route::kProxy : Route::kDirect;
    EXPECT_EQ(route, c.route) << c.destination << " via " << (c.proxy ? c.proxy : "-")
                              << " no_proxy " << (c.no_proxy ? c.no_proxy : "-");
  }
}

TEST(ProxySelectionTest, ProxyAddressAndCredentials) {
  const auto destination = parse_http_url("http://example.invalid:6873/api");
  ASSERT_TRUE(destination.has_value());

  const auto plain = select_proxy(*destination, {.proxy = "http://Proxy.Test"});
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ(serialize_host((*plain)->host), "proxy.test");
  EXPECT_EQ((*plain)->port, 80);
  EXPECT_EQ((*plain)->authorization, std::nullopt);

  const auto with_user =
      select_proxy(*destination, {.proxy = "http://us%40er:p%3Ass@127.0.0.1:3128/"});
  ASSERT_TRUE(with_user.has_value() && with_user->has_value());
  EXPECT_EQ(serialize_host((*with_user)->host), "127.0.0.1");
  EXPECT_EQ((*with_user)->port, 3128);
  EXPECT_EQ((*with_user)->authorization, "Basic dXNAZXI6cDpzcw==");

  const auto user_only = select_proxy(*destination, {.proxy = "proxyuser@[::1]:8080"});
  ASSERT_TRUE(user_only.has_value() && user_only->has_value());
  EXPECT_EQ(serialize_host((*user_only)->host), "[::1]");
  EXPECT_EQ((*user_only)->authorization, "Basic cHJveHl1c2VyOg==");
}

}  // namespace

}  // namespace velquoran
