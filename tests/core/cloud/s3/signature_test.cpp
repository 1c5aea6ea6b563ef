// Signature Version 4 against AWS's published examples (the generic suite's get-vanilla and the
// S3 single-chunk examples), then the S3 addressing and encoding as tables.
#include <gtest/gtest.h>

#include "core/cloud/s3/S3Address.h"
#include "core/cloud/s3/SignatureV4.h"
#include "utilities/Codecs.h"

namespace {

using namespace KVO_Core::s3;

std::string const empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  char const* name;
  SigningInput input;
  char const* authorization;
};

SigningInput s3_example(std::string method, std::string uri, std::string query,
                        std::map<std::string, std::string> headers, std::string payload_hash) {
  headers["host"] = "examplebucket.s3.amazonaws.com";
  headers["x-amz-date"] = "20130524T000000Z";
  headers["x-amz-content-sha256"] = payload_hash;
  return {method,
          uri,
          query,
          headers,
          payload_hash,
          "20130524T000000Z",
          "us-east-1",
          "s3",
          "AKIAIOSFODNN7EXAMPLE",
          "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
}

std::vector<Vector> published_vectors() {
  return {
      {"get-vanilla",
       {"GET",
        "/",
        "",
        {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
        empty_hash,
        "20150830T123600Z",
        "us-east-1",
        "service",
        "AKIDEXAMPLE",
        "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"s3 GET object with range",
       s3_example("GET", "/test.txt", "", {{"range", "bytes=0-9"}}, empty_hash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PUT object",
       s3_example("PUT", "/test%24file.text", "",
                  {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                  "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GET bucket lifecycle", s3_example("GET", "/", "lifecycle=", {}, empty_hash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects", s3_example("GET", "/", "max-keys=2&prefix=J", {}, empty_hash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SignatureV4, PublishedVectors) {
  for (Vector const& v : published_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(authorization_value(v.input), v.authorization);
  }
}

TEST(SignatureV4, PublishedIntermediates) {
  // The derived key of AWS's key-derivation example, and get-vanilla's canonical request.
  EXPECT_EQ(Utilities::hex::encoded(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  SigningInput const vanilla = published_vectors().front().input;
  EXPECT_EQ(canonical_request(vanilla),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n" +
                empty_hash);
  EXPECT_EQ(string_to_sign(vanilla),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(amz_date_of(1706745599), "20240131T235959Z");
}

KVO_Core::SshAccount account(std::string url, std::string region = "") {
  KVO_Core::SshAccount a;
  a.kind = KVO_Core::SshAccount::S3;
  a.url = std::move(url);
  a.region = std::move(region);
  a.set_user("AKIAIOSFODNN7EXAMPLE");
  a.set_password("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  return a;
}

TEST(S3Address, ObjectKeysOfPaths) {
  struct Case {
    char const* path;
    char const* bucket;
    char const* key;
  } const cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"photos", "photos", ""},
      {"/photos//", "photos", ""},
      {"photos/2024/a b.jpg", "photos", "2024/a b.jpg"},
      {"//photos//2024///a.jpg/", "photos", "2024/a.jpg"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    ObjectKey const p = object_key_of(c.path);
    EXPECT_EQ(p.bucket, c.bucket);
    EXPECT_EQ(p.key, c.key);
  }
}

TEST(S3Address, KeyAndQueryEncoding) {
  struct Case {
    char const* key;
    char const* encoded;
  } const keys[] = {
      {"2024/a b.jpg", "2024/a%20b.jpg"},
      {"a+b~c", "a%2Bb~c"},
      {"x#y%z?&=", "x%23y%25z%3F%26%3D"},
      {"folder/", "folder/"},
      {"\xC3\xA9/\xF0\x9F\x98\x80", "%C3%A9/%F0%9F%98%80"},
      {"a//b", "a//b"},
  };
  for (auto const& c : keys) EXPECT_EQ(encoded_key(c.key), c.encoded) << c.key;

  EXPECT_EQ(encoded_query({{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "a/b/"}}),
            "delimiter=%2F&list-type=2&prefix=a%2Fb%2F");
  EXPECT_EQ(encoded_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(encoded_query({{"partNumber", "2"}, {"uploadId", "a+b/c="}}),
            "partNumber=2&uploadId=a%2Bb%2Fc%3D");
  EXPECT_EQ(encoded_query({}), "");
}

TEST(S3Address, AddressesAndUrls) {
  struct Case {
    char const* base;
    char const* bucket;
    char const* key;
    char const* url;
    char const* host;
  } const cases[] = {
      {"https://s3.eu-west-1.amazonaws.com", "photos", "2024/a b.jpg",
       "https://photos.s3.eu-west-1.amazonaws.com/2024/a%20b.jpg",
       "photos.s3.eu-west-1.amazonaws.com"},
      {"https://s3.amazonaws.com", "", "", "https://s3.amazonaws.com/", "s3.amazonaws.com"},
      {"https://s3.amazonaws.com", "photos", "", "https://photos.s3.amazonaws.com/",
       "photos.s3.amazonaws.com"},
      {"https://minio.example.org", "photos", "2024/a b.jpg",
       "https://minio.example.org/photos/2024/a%20b.jpg", "minio.example.org"},
      {"http://127.0.0.1:9000", "b", "k/", "http://127.0.0.1:9000/b/k/", "127.0.0.1:9000"},
      {"http://127.0.0.1:9000", "b", "", "http://127.0.0.1:9000/b", "127.0.0.1:9000"},
      // libcurl drops a scheme's default port from the Host line: the signature must too.
      {"https://store.example.org:443", "b", "k", "https://store.example.org:443/b/k",
       "store.example.org"},
      {"http://localhost:80", "b", "k", "http://localhost:80/b/k", "localhost"},
      {"https://store.example.org:8443", "b", "k", "https://store.example.org:8443/b/k",
       "store.example.org:8443"},
      {"http://[::1]:9000", "b", "k", "http://[::1]:9000/b/k", "[::1]:9000"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.bucket + " " + c.key);
    Call const call{"GET", c.bucket, c.key, {}, {}};
    Address const a = address_of(c.base, call);
    EXPECT_EQ(url_of(a, call), c.url);
    EXPECT_EQ(a.host, c.host);
  }
  EXPECT_EQ(base_address(account("http://127.0.0.1:9000///")), "http://127.0.0.1:9000");
}

TEST(S3Address, SignedRequestNamesItsHeadersInOrderAndTheDefaultRegion) {
  KVO_Core::SshAccount const a = account("https://s3.amazonaws.com/");
  Call const call{
      "PUT", "examplebucket", "b.txt", {}, {{"x-amz-copy-source", "/examplebucket/a.txt"}}};
  Address const address = address_of(base_address(a), call);
  auto const headers = signed_headers(call, address, "20130524T000000Z");
  std::string const value = authorization(a, call, address, headers, "20130524T000000Z");
  EXPECT_NE(value.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                       "SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-date, "),
            std::string::npos)
      << value;
  EXPECT_NE(authorization(account("https://s3.amazonaws.com", "eu-central-1"), call, address,
                          headers, "20130524T000000Z")
                .find("/20130524/eu-central-1/s3/"),
            std::string::npos);
}

}  // namespace
