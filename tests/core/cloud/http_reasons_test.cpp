#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/cloud/http/Request.h"

namespace {

using namespace KVO_Core;
using Utilities::FilesystemUtil::FileInfoResult;

TEST(HttpReasons, TransportCodes) {
  struct {
    int code;
    FileInfoResult reason;
  } const cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, FileInfoResult::network_unavailable},
      {CURLE_COULDNT_RESOLVE_PROXY, FileInfoResult::network_unavailable},
      {CURLE_COULDNT_CONNECT, FileInfoResult::server_connect_failed},
      {CURLE_SSL_CONNECT_ERROR, FileInfoResult::server_connect_failed},
      {CURLE_PARTIAL_FILE, FileInfoResult::connection_lost},
      {CURLE_GOT_NOTHING, FileInfoResult::connection_lost},
      {CURLE_SEND_ERROR, FileInfoResult::connection_lost},
      {CURLE_RECV_ERROR, FileInfoResult::connection_lost},
      {CURLE_OPERATION_TIMEDOUT, FileInfoResult::connection_timeout},
      {CURLE_PEER_FAILED_VERIFICATION, FileInfoResult::server_not_trusted},
      {CURLE_SSL_ISSUER_ERROR, FileInfoResult::server_not_trusted},
      {CURLE_WRITE_ERROR, FileInfoResult::unknown_error},
      {CURLE_ABORTED_BY_CALLBACK, FileInfoResult::unknown_error},
  };
  for (auto const& c : cases) EXPECT_EQ(http::transport_reason(c.code), c.reason) << c.code;
}

TEST(HttpReasons, StatusesWithAndWithoutAQuotaInTheAnswer) {
  struct {
    long status;
    char const* answer;
    FileInfoResult reason;
  } const cases[] = {
      {401, "", FileInfoResult::authentication_failed},
      {403, "", FileInfoResult::permission_denied},
      {403, R"({"error":{"reason":"StorageQuotaExceeded"}})", FileInfoResult::remote_storage_full},
      {404, "<html>not here</html>", FileInfoResult::file_not_exist},
      {405, "", FileInfoResult::unsupported_operation},
      {501, "", FileInfoResult::unsupported_operation},
      {409, "conflict", FileInfoResult::unknown_error},
      {409, "Quota Exceeded", FileInfoResult::remote_storage_full},
      {413, "", FileInfoResult::file_too_large},
      {413, "insufficient_space", FileInfoResult::remote_storage_full},
      {414, "", FileInfoResult::path_too_long},
      {429, "", FileInfoResult::server_unavailable},
      {502, "", FileInfoResult::server_unavailable},
      {503, "", FileInfoResult::server_unavailable},
      {504, "", FileInfoResult::server_unavailable},
      {507, "", FileInfoResult::remote_storage_full},
      {500, "quota exceeded", FileInfoResult::unknown_error},
      {302, "", FileInfoResult::unknown_error},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(http::reason_of(c.status, c.answer), c.reason) << c.status << " " << c.answer;
  }
}

TEST(HttpReasons, DatesAndLoggableAddresses) {
  EXPECT_EQ(http::parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::parse_date("not a date"), -1);
  EXPECT_EQ(http::loggable_url("https://user:secret@dav.example.org/a/b?token=x#y"),
            "https://dav.example.org/a/b");
  EXPECT_EQ(http::loggable_url("http://127.0.0.1:80@other.example.org/"),
            "http://other.example.org/");
  EXPECT_EQ(http::loggable_url("https://dav.example.org/a@b"), "https://dav.example.org/a@b");
}

}  // namespace
