#include "http/url.h"

#include <gtest/gtest.h>

#include "localapi/local_api_call.h"

namespace velquoran {

namespace {

struct ParseCase {
  const char* input;
  const char* serialised;  // nullptr: the URL must not parse
};

// The host reaches the URL as raw user text, so every shape of it has to come out as a
// browser would read it: normalised when it is a host, refused when it cannot be one.
TEST(UrlTest, ParsesAndSerialisesLikeABrowser) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:6873/api/v1/browser/start", "http://127.0.0.1:6873/api/v1/browser/start"},
      {"http://LocalHost:6873/api", "http://localhost:6873/api"},
      {"HTTP://127.1:6873/x", "http://127.0.0.1:6873/x"},
      {"http://0x7f.1:80/x", "http://127.0.0.1/x"},
      {"http://2130706433:00080/x", "http://127.0.0.1/x"},
      {"http://%41%42.test:1/", "http://ab.test:1/"},
      {"http://h.:1/", "http://h.:1/"},
      {"http://[0:0:0:0:0:0:0:1]:6873/", "http://[::1]:6873/"},
      {"http://[::FFFF:127.0.0.1]:1/", "http://[::ffff:7f00:1]:1/"},
      // Non-ASCII hosts in their ASCII form, mapped as browsers map them.
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://例子.test:1/", "http://xn--fsqu00a.test:1/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://127\u30020\u30020\u30021:1/", "http://127.0.0.1:1/"},
      {"http://\uFF11\uFF12\uFF17.0.0.1/", "http://127.0.0.1/"},
      {"http://\uFF2C\uFF2F\uFF23\uFF21\uFF2C\uFF28\uFF2F\uFF33\uFF34:1/", "http://localhost:1/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://h:1", "http://h:1/"},
      {"http://h:/p", "http://h/p"},
      {"http://h:1/a b/\"<>`{}^?", "http://h:1/a%20b/%22%3C%3E%60%7B%7D%5E?"},
      {"http://h:1/ü?q=ü 'x'\"#frag ment`",
       "http://h:1/%C3%BC?q=%C3%BC%20%27x%27%22#frag%20ment%60"},
      {"http://h:1/a/../b/./c/.", "http://h:1/b/c/"},
      {"http://h:1/%2e%2E/x/%2e", "http://h:1/x/"},
      {"http:\\\\h:1\\a\\b", "http://h:1/a/b"},
      {"  http://h\t:1/x\n  ", "http://h:1/x"},
      {"http:h:1/x", "http://h:1/x"},
      {"http://user:pa ss@h:1/x", "http://user:pa%20ss@h:1/x"},
      {"http://a@b@h:1/", "http://a%40b@h:1/"},
      {"http://:pw@h:1/", "http://:pw@h:1/"},
      // A "/", "?" or "#" in the host text ends the authority there.
      {"http://127.0.0.1/x:6873/api", "http://127.0.0.1/x:6873/api"},
      {"http://127.0.0.1?:6873/api", "http://127.0.0.1/?:6873/api"},
      {"http://127.0.0.1#:6873/api", "http://127.0.0.1/#:6873/api"},
      // Refused: what "builder error" stands for.
      {"http://:6873/api", nullptr},
      {"http://::1:6873/api", nullptr},
      {"http://127.0.0.1:80:6873/api", nullptr},
      {"http://127.0.0.1:6873.0/api", nullptr},
      {"http://127.0.0.1:65536/api", nullptr},
      {"http://127.0.0.1:99999999999999999999/", nullptr},
      {"http://127.0.0.1: 6873/", nullptr},
      {"http://a b:1/", nullptr},
      {"http://a<b:1/", nullptr},
      {"http://a^b:1/", nullptr},
      {"http://a|b:1/", nullptr},
      {"http://a%20b:1/", nullptr},
      {"http://a%25b:1/", nullptr},
      {"http://a%2Fb:1/", nullptr},
      {"http://[::1:1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1::2]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://1.2.3.09/", nullptr},
      {"http://1..2/", nullptr},
      {"http://b%FFcher.example/", nullptr},
      {"http://a\uFF0Fb:1/", nullptr},
      {"http://a\uFF20b:1/", nullptr},
      {"http://user@:1/", nullptr},
      {"http://", nullptr},
      {"https://h/", nullptr},
      {"ftp://h/", nullptr},
      {"localhost:6873/api", nullptr},
      {"/relative", nullptr},
  };
  for (const ParseCase& c : cases) {
    const auto url = parse_http_url(c.input);
    if (c.serialised == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << serialize_url(*url);
    } else if (!url) {
      ADD_FAILURE() << c.input << " refused: " << url.error();
    } else {
      EXPECT_EQ(serialize_url(*url), c.serialised) << c.input;
    }
  }
}

// Redirect targets are read against the URL that redirected.
TEST(UrlTest, ResolvesRelativeReferences) {
  const auto base = parse_http_url("http://u:p@127.0.0.1:6873/api/v1/browser/start?x=1#f");
  ASSERT_TRUE(base.has_value());
  const ParseCase cases[] = {
      {"/next", "http://u:p@127.0.0.1:6873/next"},
      {"next", "http://u:p@127.0.0.1:6873/api/v1/browser/next"},
      {"../up?y", "http://u:p@127.0.0.1:6873/api/v1/up?y"},
      {"?y", "http://u:p@127.0.0.1:6873/api/v1/browser/start?y"},
      {"#g", "http://u:p@127.0.0.1:6873/api/v1/browser/start?x=1#g"},
      {"", "http://u:p@127.0.0.1:6873/api/v1/browser/start?x=1"},
      {"//Other.Test:9/p", "http://other.test:9/p"},
      {"\\\\other.test/p", "http://other.test/p"},
      {"http:other", "http://u:p@127.0.0.1:6873/api/v1/browser/other"},
      {"HTTP://Example.INVALID/x", "http://example.invalid/x"},
      {"https://example.invalid/", nullptr},
      {"mailto:someone@example.invalid", nullptr},
      {"http://h:99999/", nullptr},
      {"//[::1/", nullptr},
  };
  for (const ParseCase& c : cases) {
    const auto url = parse_http_url(c.input, &*base);
    if (c.serialised == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input;
    } else if (!url) {
      ADD_FAILURE() << c.input << " refused: " << url.error();
    } else {
      EXPECT_EQ(serialize_url(*url), c.serialised) << c.input;
    }
  }
}

TEST(UrlTest, RequestFormsLeaveOutCredentialsAndFragment) {
  const auto url = parse_http_url("http://user:secret@[::1]:6873/a b?c d#e");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(origin_form(*url), "/a%20b?c%20d");
  EXPECT_EQ(absolute_form(*url), "http://[::1]:6873/a%20b?c%20d");
  EXPECT_EQ(display_url(*url), "http://[::1]:6873/a%20b?c%20d#e");
  EXPECT_EQ(host_and_port(*url), "[::1]:6873");
  EXPECT_EQ(effective_port(*url), 6873);

  const auto default_port = parse_http_url("http://Example.Test:80");
  ASSERT_TRUE(default_port.has_value());
  EXPECT_EQ(host_and_port(*default_port), "example.test");
  EXPECT_EQ(effective_port(*default_port), 80);
  EXPECT_EQ(origin_form(*default_port), "/");
}

TEST(UrlTest, PercentDecodeLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("a%40b%3a%zz%4"), "a@b:%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
}

TEST(LocalApiUrlTest, JoinsHostPortAndPathUntouched) {
  EXPECT_EQ(build_local_api_url("127.0.0.1", "6873", "/api/v1/browser/start"),
            "http://127.0.0.1:6873/api/v1/browser/start");
  EXPECT_EQ(build_local_api_url("::1", "6873", "api"), "http://::1:6873/api");
  EXPECT_EQ(build_local_api_url(" h ", "6873.0", "/p"), "http:// h :6873.0/p");
}

}  // namespace

}  // namespace velquoran
