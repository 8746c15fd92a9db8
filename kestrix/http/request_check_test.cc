// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: The cloud_action_daemon authors

#include "kestrix/http/request_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestrix::http {
namespace {

constexpr char kScheme[] = "it starts with neither http:// nor https://";
constexpr char kBytes[] = "it holds a blank, a control byte or a backslash";
constexpr char kUserInformation[] = "it holds user information";
constexpr char kHost[] = "the host is no plain name or address";
constexpr char kPort[] = "the port is not between 1 and 65535";
constexpr char kAmbiguous[] = "the host is ambiguous";

// What is wrong with `url`; "none" if it is admitted.
std::string FindFault(const std::string& url) {
  std::unique_ptr<Error> error;
  if (CheckUrl(url, &error)) {
    EXPECT_EQ(nullptr, error);
    return "none";
  }
  if (!error) return "no error";
  EXPECT_EQ("http", error->GetDomain());
  EXPECT_EQ("invalid_url", error->GetCode());
  EXPECT_STREQ("CheckUrl", error->GetLocation().function);
  const std::string start = "The URL cannot be requested: ";
  EXPECT_EQ(start, error->GetMessage().substr(0, start.size()));
  return error->GetMessage().substr(start.size());
}

TEST(CheckUrlTest, AdmitsPlainUrls) {
  for (const char* url :
       {"http://h", "https://h", "https://h/", "https://h/path?query#fragment",
        "https://h?query", "https://h#fragment", "https://api.some.example/v1",
        "https://API.Some.Example/V1", "https://a-b_c.d/", "https://h./",
        "https://127.0.0.1/", "https://255.255.255.255/", "https://h:1/",
        "https://h:443/", "https://h:65535/"}) {
    EXPECT_EQ("none", FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, LooksAtTheHostOnly) {
  for (const char* url :
       {"https://h/@evil/", "https://h/a:b@c", "https://h?u@evil",
        "https://h#u@evil", "https://h/http://evil/", "https://h//evil/",
        "https://h/../..//", "https://h/%2e%2e/%00%0d%0a", "https://h/a:99999",
        "https://h/[x]{y}|\"<>^`", "https://h/\xc3\xa4\xff"}) {
    EXPECT_EQ("none", FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, AdmitsAVeryLongPath) {
  EXPECT_EQ("none", FindFault("https://h/" + std::string(1'000'000, 'x')));
}

TEST(CheckUrlTest, RefusesOtherSchemes) {
  for (const char* url : {"",
                          "h",
                          "//h/",
                          "/path",
                          "http:",
                          "http:/",
                          "http:/h",
                          "http:h",
                          "https:/h/",
                          "https:\\\\h/",
                          "HTTP://h/",
                          "Https://h/",
                          "ftp://h/",
                          "file:///etc/passwd",
                          "file://h/etc",
                          "httpss://h/",
                          "xhttp://h/",
                          " https://h/",
                          "\thttps://h/",
                          "\nhttps://h/",
                          "javascript:x"}) {
    EXPECT_EQ(kScheme, FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, RefusesBlanksControlBytesAndBackslashes) {
  for (const char* url :
       {"https://h/a b", "https:// h/", "https://h /", "https://h/ ",
        "https://h/\t", "https://h\t.evil/", "https://h/a\r\nX: y",
        "https://h\r\n/", "https://h/\n", "https://h/\r", "https://h/\x01",
        "https://h/\x1f", "https://h/\x7f", "https://h\\evil/",
        "https://h/a\\b", "https://h\\@evil/", "https://h/?\\",
        "https://h/# "}) {
    EXPECT_EQ(kBytes, FindFault(url)) << url;
  }
  EXPECT_EQ(kBytes, FindFault(std::string("https://h/\0/x", 13)));
  EXPECT_EQ(kBytes, FindFault(std::string("https://h\0.evil/", 16)));
}

TEST(CheckUrlTest, RefusesUserInformation) {
  for (const char* url :
       {"https://user@h/", "https://user:password@h/", "https://@h/",
        "https://h@evil/", "https://h:443@evil/", "https://a@b@h/",
        "https://h@", "https://%75@h/"}) {
    EXPECT_EQ(kUserInformation, FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, RefusesHostsThatAreNoPlainNames) {
  for (const char* url : {"https://",
                          "https:///",
                          "https:///h/",
                          "https://?h",
                          "https://#h",
                          "https://:443/",
                          "https://[::1]/",
                          "https://[::1]:443/",
                          "https://[::ffff:127.0.0.1]/",
                          "https://::1/",
                          "https://h%41/",
                          "https://%68/",
                          "https://h%2eevil/",
                          "https://h%00/",
                          "https://h,evil/",
                          "https://h;evil/",
                          "https://h&evil/",
                          "https://h!/",
                          "https://*/",
                          "https://h$/",
                          "https://h~/",
                          "https://\"h\"/",
                          "https://\xc3\xa4/",  // A letter that is no ASCII.
                          "https://h\xe3\x80\x82"
                          "evil/",  // An ideographic full stop.
                          "https://h\xef\xbc\x8f"
                          "evil/",  // A full-width slash.
                          "https://h\xff/"}) {
    EXPECT_EQ(kHost, FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, RefusesPortsOutOfRange) {
  for (const char* url :
       {"https://h:/", "https://h:", "https://h:0/", "https://h:00/",
        "https://h:65536/", "https://h:99999/", "https://h:4294967297/",
        "https://h:18446744073709551617/", "https://h:-1/", "https://h:+1/",
        "https://h:1x/", "https://h:x/", "https://h:0x1/", "https://h:1:2/",
        "https://h::/", "https://h:?x", "https://h:#x", "https://h:1.0/"}) {
    EXPECT_EQ(kPort, FindFault(url)) << url;
  }
}

// The HTTP library takes all of these for addresses that look otherwise.
TEST(CheckUrlTest, RefusesHostsThatAreReadInTwoWays) {
  for (const char* url :
       {"https://127.1/", "https://1.2.3/", "https://1/", "https://2130706433/",
        "https://0x7f.1/", "https://0x7f000001/", "https://0177.0.0.1/",
        "https://010.0.0.1/", "https://00.0.0.1/", "https://0/"}) {
    EXPECT_EQ(kAmbiguous, FindFault(url)) << url;
  }
}

TEST(CheckUrlTest, RefusesWhatTheHttpLibraryCannotTake) {
  EXPECT_EQ(kAmbiguous, FindFault("https://h/" + std::string(9'000'000, 'x')));
}

TEST(CheckUrlTest, KeepsTheReasonToItselfIfNobodyAsked) {
  EXPECT_FALSE(CheckUrl("ftp://h/", nullptr));
  EXPECT_TRUE(CheckUrl("https://h/", nullptr));
}

TEST(CheckUrlTest, TellsNothingOfTheUrl) {
  EXPECT_EQ(kUserInformation, FindFault("https://secret@h/"));
}

TEST(GetRequestTargetTest, IsPathAndQueryAsTheyStand) {
  EXPECT_EQ("/", GetRequestTarget("https://h/"));
  EXPECT_EQ("/a/b", GetRequestTarget("https://h/a/b"));
  EXPECT_EQ("/a?b=c&d", GetRequestTarget("https://h/a?b=c&d"));
  EXPECT_EQ("/a/../b/./", GetRequestTarget("https://h/a/../b/./"));
  EXPECT_EQ("//a//", GetRequestTarget("https://h//a//"));
  EXPECT_EQ("/%2e%2E/%", GetRequestTarget("https://h/%2e%2E/%"));
  EXPECT_EQ("/\xc3\xa4\xff", GetRequestTarget("https://h/\xc3\xa4\xff"));
  EXPECT_EQ("/a", GetRequestTarget("http://h:8080/a"));
}

TEST(GetRequestTargetTest, IsTheRootWithoutAPath) {
  EXPECT_EQ("/", GetRequestTarget("https://h"));
  EXPECT_EQ("/", GetRequestTarget("http://h:80"));
}

TEST(GetRequestTargetTest, PutsTheRootBeforeAQueryWithoutAPath) {
  EXPECT_EQ("/?a", GetRequestTarget("https://h?a"));
  EXPECT_EQ("/?", GetRequestTarget("https://h?"));
  EXPECT_EQ("/?a/b?c", GetRequestTarget("https://h?a/b?c"));
}

TEST(GetRequestTargetTest, KeepsTheFragmentBack) {
  EXPECT_EQ("/a", GetRequestTarget("https://h/a#b"));
  EXPECT_EQ("/a?b", GetRequestTarget("https://h/a?b#c?d/e#f"));
  EXPECT_EQ("/", GetRequestTarget("https://h/#"));
  EXPECT_EQ("/", GetRequestTarget("https://h#a/b?c"));
  EXPECT_EQ("/?", GetRequestTarget("https://h?#a/b"));
}

TEST(GetRequestTargetTest, FindsTheAuthorityByItsSlashes) {
  EXPECT_EQ("/http://other/x", GetRequestTarget("https://h/http://other/x"));
}

// What is wrong with one header field; "none" if it is admitted.
std::string FindHeaderFault(const std::string& name, const std::string& value) {
  std::unique_ptr<Error> error;
  if (CheckHeaders({{name, value}}, &error)) {
    EXPECT_EQ(nullptr, error);
    return "none";
  }
  if (!error) return "no error";
  EXPECT_EQ("http", error->GetDomain());
  EXPECT_EQ("invalid_header", error->GetCode());
  EXPECT_STREQ("CheckHeaders", error->GetLocation().function);
  return error->GetMessage();
}

TEST(CheckHeadersTest, AdmitsNoHeaders) {
  EXPECT_TRUE(CheckHeaders({}, nullptr));
}

TEST(CheckHeadersTest, AdmitsTokensAndPlainText) {
  EXPECT_EQ("none", FindHeaderFault("Authorization", "Bearer abc.DEF-_~+/="));
  EXPECT_EQ("none", FindHeaderFault("X", ""));
  EXPECT_EQ("none", FindHeaderFault("X", " \t a\tb "));
  EXPECT_EQ("none", FindHeaderFault("X", "\x80\xff\xc3\xa4"));
  EXPECT_EQ("none", FindHeaderFault("!#$%&'*+-.^_`|~09azAZ", "v"));
}

TEST(CheckHeadersTest, RefusesNamesThatAreNoTokens) {
  for (const std::string& name :
       {std::string(), std::string("a b"), std::string("a:"),
        std::string("a\n"), std::string("a\r\nb"), std::string("a\0", 2),
        std::string("\xc3\xa4"), std::string("a/b"), std::string("(a)"),
        std::string("a,b"), std::string("a\x7f"), std::string("a\t"),
        std::string("\"a\"")}) {
    EXPECT_EQ("The name of a header field is not valid",
              FindHeaderFault(name, "v"))
        << testing::PrintToString(name);
  }
}

TEST(CheckHeadersTest, RefusesValuesThatWouldEndOrCorruptTheField) {
  for (const std::string& value :
       {std::string("secret\r\nX: y"), std::string("secret\n"),
        std::string("secret\r"), std::string("secret\0", 7),
        std::string("\x01secret"), std::string("secret\x1f"),
        std::string("sec\x7fret")}) {
    EXPECT_EQ("The header field Name holds a byte that HTTP cannot carry",
              FindHeaderFault("Name", value))
        << testing::PrintToString(value);
  }
}

TEST(CheckHeadersTest, LooksAtEachHeader) {
  EXPECT_TRUE(CheckHeaders({{"A", "1"}, {"B", "2"}, {"A", "3"}}, nullptr));
  EXPECT_FALSE(CheckHeaders({{"A", "1"}, {"B", "2\n"}, {"C", "3"}}, nullptr));
  EXPECT_FALSE(CheckHeaders({{"A", "1"}, {"B", "2"}, {"", "3"}}, nullptr));
}

TEST(CanUseHttp2Test, IsTrueForValuesThatMeanTheSame) {
  EXPECT_TRUE(CanUseHttp2({}));
  EXPECT_TRUE(CanUseHttp2({{"A", ""}, {"B", "v"}, {"C", "a b\tc"}}));
}

TEST(CanUseHttp2Test, IsFalseForALeadingOrTrailingBlank) {
  for (const char* value : {"Bearer ", " v", "v\t", "\tv", " ", "\t"}) {
    EXPECT_FALSE(CanUseHttp2({{"A", value}})) << value;
    EXPECT_FALSE(CanUseHttp2({{"A", "v"}, {"B", value}, {"C", "v"}})) << value;
  }
}

TEST(CheckHeaderSizeTest, TakesUpTo512KiBOfUrlAndFields) {
  const std::string half(256u << 10, 'x');
  Request request{"GET", half, {{half.substr(10), "0123456789"}}, ""};
  std::unique_ptr<Error> error;
  EXPECT_TRUE(CheckHeaderSize(request, &error));
  EXPECT_EQ(nullptr, error);
  // The body does not count.
  request.body = half;
  EXPECT_TRUE(CheckHeaderSize(request, &error));
  request.url += 'x';
  EXPECT_FALSE(CheckHeaderSize(request, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("too_large", error->GetCode());
  EXPECT_EQ("The request header is larger than this device sends",
            error->GetMessage());
}

}  // namespace
}  // namespace kestrix::http
