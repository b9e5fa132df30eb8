#include "network/proxy_url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_program.h"

namespace network {
namespace {

// Test data lives beside this file.
std::string data_path(const std::string &name) {
  return test_support::source_directory() + "/tests/network/data/" + name;
}

// Every row of the table was produced by a browser-grade URL parser
// (data/gen_url_table.js); ours must agree on failure and on each part.
TEST(UrlParser, AgreesWithTheReferenceParserTable) {
  std::ifstream in(data_path("url_table.json"));
  ASSERT_TRUE(in) << "url_table.json missing";
  const auto rows = nlohmann::json::parse(in);
  ASSERT_GT(rows.size(), 100u);
  for (const auto &row : rows) {
    const std::string input = row["input"];
    auto url = parse_url(input);
    // In a domain with right-to-left letters every label must obey the Bidi
    // rule that the standard's IDNA step checks (it begins with a letter and
    // does not mix directions); node lets these through, we refuse them as
    // the standard says.
    const bool stricter = input == "http://a\u05D0.example" || input == "http://1\u05D0.example";
    if (!row["ok"].get<bool>() || stricter) {
      EXPECT_FALSE(url) << input << " parsed as " << (url ? url->href().view() : "");
      if (!url) {
        EXPECT_EQ(url.error(), "代理地址格式无效");
      }
      continue;
    }
    EXPECT_TRUE(url) << input;
    if (!url) continue;
    EXPECT_EQ(url->href().view(), row["href"].get<std::string>()) << input;
    EXPECT_EQ(url->username.view(), row["username"].get<std::string>()) << input;
    EXPECT_EQ(url->password.view(), row["password"].get<std::string>()) << input;
    EXPECT_EQ(url->host.value_or("<none>"), row["hostname"].get<std::string>()) << input;
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"].get<std::string>()) << input;
    EXPECT_EQ(url->path, row["pathname"].get<std::string>()) << input;
  }
}

struct Refusal {
  std::string text;
  const char *error;
};

TEST(ProxyAddress, RefusalsCarryTheirFixedTexts) {
  const char *kControl = "代理地址无效：最多 512 字节，不能包含控制字符";
  const char *kScheme = "代理地址必须使用 HTTP、HTTPS 或 SOCKS5";
  const char *kFormat = "代理地址格式无效";
  const char *kShape = "代理主机、端口或地址格式无效";
  const std::vector<Refusal> cases = {
      {"http://h\t", kControl},
      {"\nhttp://h", kControl},
      {"http://h/\x7f", kControl},
      {"http://h/\xc2\x85", kControl},  // U+0085, a C1 control that is also white space
      {"http://" + std::string(506, 'a'), kControl},
      {"HTTP://h", kScheme},
      {"Socks5://h", kScheme},
      {"socks4://h", kScheme},
      {"ftp://h", kScheme},
      {"http:/h", kScheme},
      {"http://h\\x", kScheme},
      {"http://h/a\\", kScheme},
      {"http://h:99999", kFormat},
      {"http://[::1", kFormat},
      {"http://user@", kFormat},
      {"http://a^b", kFormat},
      {"http://h\xff", kFormat},
      {"socks5://", kShape},
      {"socks5:///x", kShape},
      {"http://h:0", kShape},
      {"socks5://h:0", kShape},
      {"http://h?", kShape},
      {"http://h/?a", kShape},
      {"http://h#", kShape},
      {"http://h//", kShape},
      {"http://h/proxy", kShape},
      {"http://a\xe3\x80\x80"
       "b",
       kFormat},  // IDNA maps U+3000 to a blank
      {"http://u:%FF@h", "代理认证信息编码无效"},
      {"http://%C3%28@h", "代理认证信息编码无效"},
      {"http://u:%0A@h", "代理认证信息包含控制字符"},
      {"http://%C2%85@h", "代理认证信息包含控制字符"},
      {"socks5://" + std::string(256, 'u') + "@h", "SOCKS5 代理认证信息过长"},
      {"socks5://u:" + std::string(256, 'p') + "@h", "SOCKS5 代理认证信息过长"},
  };
  for (const auto &c : cases) {
    auto parsed = parse_proxy_url(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ProxyAddress, EmptyOrBlankTextMeansNoProxy) {
  for (std::string text : {"", "   ", "\xe3\x80\x80 \xc2\xa0"}) {
    auto parsed = parse_proxy_url(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(*parsed);
  }
}

TEST(ProxyAddress, AcceptedAddressesAndTheirEffectivePorts) {
  struct Case {
    std::string text;
    const char *scheme;
    const char *host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://proxy.example", "http", "proxy.example", 80},
      {"http://proxy.example:80", "http", "proxy.example", 80},
      {"  https://PROXY.example/  ", "https", "proxy.example", 443},
      {"https://10.1:8443", "https", "10.0.0.1", 8443},
      {"socks5://h", "socks5", "h", 1080},
      {"socks5://[::1]:9050/", "socks5", "[::1]", 9050},
      {"http://[::1]:3128", "http", "[::1]", 3128},
      {"http://bücher.example", "http", "xn--bcher-kva.example", 80},
      {"http://" + std::string(505, 'a'), "http", nullptr, 80},  // 512 bytes exactly
  };
  for (const auto &c : cases) {
    auto parsed = parse_proxy_url(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    ASSERT_TRUE(*parsed) << c.text;
    const ProxyUrl &proxy = **parsed;
    EXPECT_EQ(proxy.scheme(), c.scheme);
    if (c.host) {
      EXPECT_EQ(proxy.host(), c.host);
    }
    EXPECT_EQ(proxy_port(proxy), c.port) << c.text;
  }
}

TEST(ProxyAddress, CredentialsAreDecoded) {
  struct Case {
    std::string text;
    const char *username;
    const char *password;
  };
  const std::vector<Case> cases = {
      {"http://user@h", "user", ""},
      {"http://user:@h", "user", ""},
      {"http://us%20er:p%40ss%3A@h", "us er", "p@ss:"},
      {"http://a@b:c:d@h", "a@b", "c:d"},
      {"http://%E7%94%A8:%E5%AF%86@h", "用", "密"},
      {"http://" + std::string(256, 'u') + "@h", nullptr, ""},  // long names are a SOCKS5 limit only
      {"socks5://" + std::string(255, 'u') + "@h", nullptr, ""},
      {"socks5://u:" + std::string(255, 'p') + "@h", "u", nullptr},
  };
  for (const auto &c : cases) {
    auto parsed = parse_proxy_url(c.text);
    ASSERT_TRUE(parsed && *parsed) << c.text;
    auto credentials = proxy_credentials(**parsed);
    ASSERT_TRUE(credentials) << c.text;
    if (c.username) {
      EXPECT_EQ(credentials->username.view(), c.username);
    }
    if (c.password) {
      EXPECT_EQ(credentials->password.view(), c.password);
    }
  }
}

TEST(ProxyAddress, CredentialDecodingRules) {
  struct Case {
    const char *encoded;
    const char *decoded;  // nullptr: refused with `error`
    const char *error;
  };
  const Case cases[] = {
      {"a%20b", "a b", nullptr},
      {"%zz%4", "%zz%4", nullptr},  // stray percent signs stay
      {"%e4%bd%a0", "你", nullptr},
      {"%FF", nullptr, "代理认证信息编码无效"},
      {"%C0%80", nullptr, "代理认证信息编码无效"},     // overlong NUL
      {"%ED%A0%80", nullptr, "代理认证信息编码无效"},  // surrogate
      {"%0A", nullptr, "代理认证信息包含控制字符"},
      {"%7F", nullptr, "代理认证信息包含控制字符"},
      {"%C2%9F", nullptr, "代理认证信息包含控制字符"},
  };
  for (const auto &c : cases) {
    auto decoded = decode_proxy_credential(c.encoded);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.encoded;
      EXPECT_EQ(decoded->view(), c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.encoded;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace network
