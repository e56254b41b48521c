// The signer against the published Signature Version 4 examples for S3.
#include "storage/signer.h"

#include <gtest/gtest.h>

#include "storage/endpoint.h"

namespace tarven::storage {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

const Signer::TimePoint kExampleTime = sys_days{std::chrono::year{2013} / 5 / 24};
const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE",
                                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string HeaderValue(const RequestToSign& request, const std::string& name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return "<missing>";
}

RequestToSign ExampleGet() {
  return {"GET",
          "/test.txt",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
          kEmptyPayloadHash};
}

// An empty region signs for us-east-1, the region of the examples.
class SignerExampleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SignerExampleTest, GetObjectHeaderExample) {
  Signer signer(kExampleCredentials, GetParam());
  RequestToSign request = ExampleGet();
  ASSERT_TRUE(signer.SignHeaders(request, kExampleTime));

  EXPECT_EQ(HeaderValue(request, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(HeaderValue(request, "x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(HeaderValue(request, "authorization"),
            "AWS4-HMAC-SHA256 "
            "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST_P(SignerExampleTest, PresignedGetExample) {
  Signer signer(kExampleCredentials, GetParam());
  auto endpoint = Endpoint::Parse("https://s3.amazonaws.com", true, "examplebucket", false);
  ASSERT_TRUE(endpoint);
  RequestToSign request{
      "GET", endpoint->ObjectPath("test.txt"), {}, {{"host", endpoint->host()}}, ""};
  auto query = signer.Presign(request, 86400s, kExampleTime);
  ASSERT_TRUE(query);

  EXPECT_EQ(endpoint->Url(request.path, *query),
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

INSTANTIATE_TEST_SUITE_P(Regions, SignerExampleTest, ::testing::Values("us-east-1", ""));

TEST(SignerTest, EverySignedPartChangesTheSignature) {
  Signer signer(kExampleCredentials, "us-east-1");
  auto signature = [&](RequestToSign request, const Signer& with) {
    EXPECT_TRUE(with.SignHeaders(request, kExampleTime));
    return HeaderValue(request, "authorization");
  };
  const std::string base = signature(ExampleGet(), signer);

  RequestToSign other_key = ExampleGet();
  other_key.path = "/test2.txt";
  RequestToSign other_range = ExampleGet();
  other_range.headers[1].value = "bytes=0-10";
  RequestToSign other_query = ExampleGet();
  other_query.query.push_back({"uploads", ""});
  RequestToSign other_body = ExampleGet();
  other_body.payload_hash = std::string(kUnsignedPayload);
  for (const auto& changed : {other_key, other_range, other_query, other_body}) {
    EXPECT_NE(signature(changed, signer), base);
  }
  EXPECT_NE(signature(ExampleGet(), Signer(kExampleCredentials, "eu-west-1")), base);
  EXPECT_NE(signature(ExampleGet(), Signer({"AKIAIOSFODNN7EXAMPLE", "other"}, "us-east-1")), base);
}

TEST(SignerTest, HeaderNamesAndBlanksAreCanonical) {
  Signer signer(kExampleCredentials, "us-east-1");
  RequestToSign messy = ExampleGet();
  messy.headers = {{"RANGE", "  bytes=0-9 "}, {"host", "examplebucket.s3.amazonaws.com"}};
  ASSERT_TRUE(signer.SignHeaders(messy, kExampleTime));
  EXPECT_NE(HeaderValue(messy, "authorization")
                .find("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
            std::string::npos);
}

TEST(CanonicalQueryStringTest, EncodesAndSortsNamesAndValues) {
  EXPECT_EQ(CanonicalQueryString({{"uploadId", "a/b+c=d"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb%2Bc%3Dd&uploads=");
  EXPECT_EQ(CanonicalQueryString({}), "");
}

}  // namespace
}  // namespace tarven::storage
