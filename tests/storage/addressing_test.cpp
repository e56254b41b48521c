// Endpoint parsing and addressing, key encoding, and the XML helpers.
#include <gtest/gtest.h>

#include "storage/endpoint.h"
#include "storage/uri_encode.h"
#include "storage/xml_text.h"

namespace tarven::storage {
namespace {

// The first four fields are the input; host and url are what the parsed endpoint must produce for
// the bucket "bkt".
struct AddressCase {
  std::string endpoint;
  bool use_ssl;
  bool path_style;
  std::string key;
  std::string host;
  std::string url;
};

class EndpointTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(EndpointTest, AddressesTheObject) {
  const AddressCase& c = GetParam();
  auto endpoint = Endpoint::Parse(c.endpoint, c.use_ssl, "bkt", c.path_style);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(endpoint->host(), c.host);
  EXPECT_EQ(endpoint->Url(endpoint->ObjectPath(c.key), ""), c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointTest,
    ::testing::Values(AddressCase{"127.0.0.1:9000", false, true, "imports/a.csv", "127.0.0.1:9000",
                                  "http://127.0.0.1:9000/bkt/imports/a.csv"},
                      AddressCase{"127.0.0.1:9000", true, true, "k", "127.0.0.1:9000",
                                  "https://127.0.0.1:9000/bkt/k"},
                      AddressCase{"http://s3.example.com/", true, true, "k", "s3.example.com",
                                  "http://s3.example.com/bkt/k"},
                      AddressCase{"HTTPS://s3.example.com:443", false, false, "k",
                                  "bkt.s3.example.com", "https://bkt.s3.example.com/k"},
                      AddressCase{"localhost:80", false, false, "a//b", "bkt.localhost",
                                  "http://bkt.localhost/a//b"},
                      AddressCase{"[::1]:9000", false, true, "k", "[::1]:9000",
                                  "http://[::1]:9000/bkt/k"},
                      AddressCase{"h:1", false, true, "dir/a b+c~d=e&f%g/ü.txt", "h:1",
                                  "http://h:1/bkt/dir/a%20b%2Bc~d%3De%26f%25g/%C3%BC.txt"}));

TEST(EndpointTest, RejectsWhatIsNoHostAndPort) {
  // Refused are schemes other than http and https, a missing host, ports outside 1 to 65535, a
  // path beyond a single slash, blanks and user names.
  for (const char* bad : {"", "ftp://h", "http://", "h:0", "h:65536", "h:x", ":9000",
                          "http://h/base", "a b", "user@h"}) {
    auto endpoint = Endpoint::Parse(bad, false, "bkt", true);
    ASSERT_FALSE(endpoint) << bad;
    // The message quotes the input unchanged before the reason, so the prefix is the same for
    // every kind of mistake.
    EXPECT_EQ(
        endpoint.error().message().rfind("invalid endpoint \"" + std::string(bad) + "\": ", 0), 0u)
        << endpoint.error().message();
  }
}

TEST(UriEncodeTest, KeepsOnlyUnreservedCharacters) {
  const std::string raw = "AZaz09-._~ /+=&%?#ü";
  // Encoding works on bytes: ü is two bytes in UTF-8 and becomes %C3%BC. A space becomes %20 and
  // not a plus sign, and the hex digits are upper case.
  EXPECT_EQ(UriEncode(raw), "AZaz09-._~%20%2F%2B%3D%26%25%3F%23%C3%BC");
  // The only difference is the slash, which stays as it is so that a key such as "imports/a.csv"
  // keeps its path segments.
  EXPECT_EQ(UriEncodePath(raw), "AZaz09-._~%20/%2B%3D%26%25%3F%23%C3%BC");
}

TEST(XmlTextTest, ReadsElementTextWithEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code>"
      "<Message>a &amp; b &lt;c&gt; &#65;&#x42; &bogus;</Message></Error>";
  EXPECT_EQ(XmlElementText(doc, "Code"), "NoSuchKey");
  // &#65; is decimal for A and &#x42; is hexadecimal for B. An unknown entity is left as written
  // instead of failing the whole text.
  EXPECT_EQ(XmlElementText(doc, "Message"), "a & b <c> AB &bogus;");
  // A missing element gives an empty string rather than an error, so callers have to check for
  // that themselves.
  EXPECT_EQ(XmlElementText(doc, "UploadId"), "");
  EXPECT_EQ(XmlEscape("\"x\"&<y>'"), "&quot;x&quot;&amp;&lt;y&gt;&apos;");
}

}  // namespace
}  // namespace tarven::storage
