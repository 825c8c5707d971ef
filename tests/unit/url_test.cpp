#include "net/url.h"

#include <gtest/gtest.h>

namespace vellix {
namespace {

TEST(Url, SchemeAndAuthority) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* userInfo;  // nullptr: none
  };
  // The scheme is lowered but the host keeps its case. The authority ends at the first slash,
  // question mark or hash, so the @ in "#frag@x" is not user info; within it the last @ divides,
  // which makes "a@b" the user info of "a@b@h".
  const Case cases[] = {
      {"https://library.example/en/thumbs/x", "https", "library.example", "", nullptr},
      {"HTTPS://Library.Example:8443?q", "https", "Library.Example", "8443", nullptr},
      {"https://u:p@h:1/x", "https", "h", "1", "u:p"},
      {"https://a@b@h/x#f", "https", "h", "", "a@b"},
      {"http://[::1]:8080/", "http", "[::1]", "8080", nullptr},
      {"http://[::1]/", "http", "[::1]", "", nullptr},
      {"https://h#frag@x", "https", "h", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(schemeOf(c.url), c.scheme);
    Authority a = authorityOf(c.url);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.hasUserInfo, c.userInfo != nullptr);
    if (c.userInfo) {
      EXPECT_EQ(a.userInfo, c.userInfo);
    }
  }
  // A scheme must start with a letter, so a bare path and "1http" both have none.
  EXPECT_EQ(schemeOf("/en/view/1"), "");
  EXPECT_EQ(schemeOf("1http://x"), "");
  EXPECT_FALSE(authorityOf("/en/view/1").found);
}

TEST(Url, PasswordIsMaskedInTheContext) {
  // The mask runs from the first colon of the user info to its last @, so "u:a:b@" becomes
  // "u:***@". A user without a password, or a colon and @ in the query, stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:secret@h/x", "Get https://u:***@h/x"},
      {"https://u@h/x", "Get https://u@h/x"},
      {"https://h/x?a=b:c@d", "Get https://h/x?a=b:c@d"},
      {"https://u:a:b@h:1/", "Get https://u:***@h:1/"},
      {"", "Get "},
  };
  for (auto [url, text] : cases) EXPECT_EQ(getContext(url), text) << url;
}

TEST(Url, RefererCarriesNoUserInfoOrFragmentAndIsNotSentToHttp) {
  struct Case {
    const char* from;
    const char* to;
    const char* referer;
  };
  // The query survives; user info and fragment are dropped. Going from https to http gives an
  // empty Referer, whatever the case of the target's scheme, while http to https still sends one.
  const Case cases[] = {
      {"https://h/a?q=1", "https://h/b", "https://h/a?q=1"},
      {"https://u:pw@h/a", "https://h/b", "https://h/a"},
      {"https://u@h:8443/a#top", "https://h/b", "https://h:8443/a"},
      {"https://h/a#frag@x", "https://h/b", "https://h/a"},
      {"https://h/a", "http://h/b", ""},
      {"https://h/a", "HTTP://h/b", ""},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"http://u:pw@h/a#f", "http://h/b", "http://h/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(refererFor(c.from, c.to), c.referer);
  }
}

TEST(Url, SplitsAddressesItCanRequest) {
  Result<UrlParts> p = splitUrl("https://Library.Example/x");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value.host, "Library.Example");  // hosts are compared lower case by the queue
  // The address has no port, so it comes from the scheme.
  EXPECT_EQ(p.value.port, 443);
  // A space in the path is no reason to refuse the address; escaping is left to encodeForCurl.
  p = splitUrl("http://[::1]:8080/x y");
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.value.host, "::1");
  EXPECT_EQ(p.value.port, 8080);
  const std::pair<const char*, const char*> refused[] = {
      {"", "unsupported protocol scheme \"\""},
      {"/en/view/1", "unsupported protocol scheme \"\""},
      {"ftp://h/x", "unsupported protocol scheme \"ftp\""},
      {"https:///x", "no host in request url"},
  };
  for (auto [url, cause] : refused) {
    Result<UrlParts> r = splitUrl(url);
    ASSERT_TRUE(r.err) << url;
    EXPECT_EQ(r.err.message(), cause) << url;
  }
}

TEST(Url, ResolvesLocations) {
  struct Case {
    const char* base;
    const char* location;
    const char* result;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://h/a/b", "c", "https://h/a/c", true},
      {"https://h/a/b", "/c?d", "https://h/c?d", true},
      {"https://h/a", "https://other/x", "https://other/x", true},
      {"https://h/a", "//other/x", "https://other/x", true},
      {"https://h/a", "ftp://other/x", "ftp://other/x", true},  // refused when requested
      {"https://h/a", "http://[::1", "failed to parse Location header \"http://[::1\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Result<std::string> r = resolveLocation(c.base, c.location);
    EXPECT_EQ(!r.err, c.ok);
    // The result column holds either the address or the error text, so ok is checked separately to
    // tell which one was returned.
    EXPECT_EQ(r.err ? r.err.message() : r.value, c.result);
  }
}

TEST(Url, EncodesWhatLibcurlRefuses) {
  // Escaping works byte by byte: the two bytes of a UTF-8 letter become %C3%A9, while the colon
  // and slashes stay.
  EXPECT_EQ(encodeForCurl("https://h/a b\x01\xc3\xa9"), "https://h/a%20b%01%C3%A9");
  EXPECT_EQ(hostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(hostPort("127.0.0.1", 80), "127.0.0.1:80");
}

}  // namespace
}  // namespace vellix
