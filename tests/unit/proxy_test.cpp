/*
 * Checks which proxy an address gets from a given set of environment variables, without reading
 * the real environment. A map plays the environment and becomes ProxySettings through a lookup
 * callback; the address is then split, and its scheme, host and port go to proxyFor. The result is
 * a proxy address, an empty string for a direct connection, or an error for a refusal. A table
 * covers the choice itself, and a second test holds two refusal texts to their exact wording.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/url.h"

namespace vellix {
namespace {

using Env = std::map<std::string, std::string>;

ProxySettings settingsOf(const Env& env) {
  // A name missing from the map reads as an empty string, just like one set to empty, so
  // {"REQUEST_METHOD", ""} looks the same to proxySettingsFrom as no entry. The map is
  // case-sensitive, which keeps HTTPS_PROXY and https_proxy apart.
  return proxySettingsFrom([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The proxy for a whole address, split as the client splits it.
Result<std::string> proxyForUrl(const ProxySettings& settings, const std::string& url) {
  Result<UrlParts> parts = splitUrl(url);
  // A splitting error comes back as the result's own error, so a row that expects a refusal needs
  // an address that splits; otherwise it would pass without reaching proxyFor.
  if (parts.err) return parts.err;
  return proxyFor(settings, parts.value.scheme, parts.value.host,
                  static_cast<int>(parts.value.port));
}

struct Case {
  const char* what;
  Env env;
  const char* url;
  const char* proxy;  // expected proxy, "" for direct, nullptr for a refusal
};

TEST(Proxy, EnvironmentRulesPerAddress) {
  const Case cases[] = {
      {"nothing set", {}, "https://library.example/x", ""},
      {"https proxy",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://library.example/x",
       "http://p:3128"},
      {"lower-case https proxy", {{"https_proxy", "p:1"}}, "https://a.example/", "http://p:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://a.example/",
       "http://up:1"},
      {"https falls back to the http proxy",
       {{"HTTP_PROXY", "h:8080"}},
       "https://a.example/",
       "http://h:8080"},
      {"http ignores the https proxy", {{"HTTPS_PROXY", "s:1"}}, "http://a.example/", ""},
      {"http proxy for http", {{"http_proxy", "http://h:2"}}, "http://a.example/", "http://h:2"},
      {"scheme kept",
       {{"HTTPS_PROXY", "socks5h://s:1080"}},
       "https://a.example/",
       "socks5h://s:1080"},
      {"localhost direct", {{"HTTPS_PROXY", "p:1"}}, "https://localhost:8443/", ""},
      {"LOCALHOST direct", {{"HTTPS_PROXY", "p:1"}}, "https://LOCALHOST/", ""},
      {"127/8 direct", {{"HTTPS_PROXY", "p:1"}}, "https://127.3.4.5/", ""},
      {"::1 direct", {{"HTTPS_PROXY", "p:1"}}, "https://[::1]:9/", ""},
      {"other ip proxied", {{"HTTPS_PROXY", "p:1"}}, "https://10.0.0.1/", "http://p:1"},
      {"no_proxy exact host",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example"}},
       "https://a.example/",
       ""},
      {"no_proxy covers subdomain",
       {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "a.example"}},
       "https://x.a.example/",
       ""},
      {"no_proxy is not a bare suffix",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example"}},
       "https://xa.example/",
       "http://p:1"},
      {"leading dot: subdomains only",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".a.example"}},
       "https://a.example/",
       "http://p:1"},
      {"leading dot matches subdomain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".a.example"}},
       "https://b.a.example/",
       ""},
      {"list with blanks and case",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.example, A.Example ,y"}},
       "https://a.example/",
       ""},
      {"star", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https://a.example/", ""},
      {"port must match",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example/",
       "http://p:1"},
      {"port matches",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example:8443/",
       ""},
      {"default port",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.example:443"}},
       "https://a.example/",
       ""},
      {"ip entry", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.1"}}, "https://10.0.0.1/", ""},
      {"cidr entry", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.9.8.7/", ""},
      {"cidr miss",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.0.0.1/",
       "http://p:1"},
      {"ipv6 entry with port",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}},
       "https://[2001:db8::1]/",
       ""},
      {"cgi refuses the http proxy",
       {{"HTTP_PROXY", "h:1"}, {"REQUEST_METHOD", "GET"}},
       "http://a.example/",
       nullptr},
      {"cgi refusal ignores no_proxy",
       {{"HTTP_PROXY", "h:1"}, {"NO_PROXY", "*"}, {"REQUEST_METHOD", "GET"}},
       "http://a.example/",
       nullptr},
      {"cgi refusal for https via the http proxy",
       {{"http_proxy", "h:1"}, {"REQUEST_METHOD", "POST"}},
       "https://a.example/",
       nullptr},
      {"cgi keeps the https proxy",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:1"}, {"REQUEST_METHOD", "GET"}},
       "https://a.example/",
       "http://s:1"},
      {"cgi without any proxy", {{"REQUEST_METHOD", "GET"}}, "http://a.example/", ""},
      {"empty REQUEST_METHOD is no cgi",
       {{"HTTP_PROXY", "h:1"}, {"REQUEST_METHOD", ""}},
       "http://a.example/",
       "http://h:1"},
      {"unknown proxy scheme", {{"HTTPS_PROXY", "ftp://p:1"}}, "https://a.example/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> r = proxyForUrl(settingsOf(c.env), c.url);
    // Null has to be ruled out first, since comparing a std::string with a null const char* is
    // undefined.
    if (c.proxy == nullptr) {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.proxy);
    }
  }
}

TEST(Proxy, RefusalTextsNameTheReason) {
  // The map is a temporary that lives until the whole proxyForUrl expression ends, so the lookup
  // in settingsOf can refer to it during the call.
  auto cgi = proxyForUrl(settingsOf({{"HTTP_PROXY", "h:1"}, {"REQUEST_METHOD", "GET"}}),
                         "http://a.example/");
  EXPECT_EQ(cgi.err.message(),
            "refusing the http proxy from the environment while REQUEST_METHOD is set");
  // The message has two layers: the first quotes the whole value as set, the second names only its
  // scheme.
  auto bad = proxyForUrl(settingsOf({{"HTTPS_PROXY", "gopher://p:1"}}), "https://a.example/");
  EXPECT_EQ(bad.err.message(),
            "invalid proxy address \"gopher://p:1\": unsupported proxy scheme \"gopher\"");
}

}  // namespace
}  // namespace vellix
