/*
 * Checks the HTTP requests that the builders return, without sending them: method, target path and
 * authorization header. Credentials travel in the path for the catalog and in the header for data.
 */
#include "convert/upload-requests.hh"

#include <gtest/gtest.h>

namespace tulk::convert {
namespace {

const api_account ACCOUNT{"", "r1", "s3cret"};

TEST(UploadRequests, TargetsMethodsAndAuthentication) {
  auto cat = catalog_put(ACCOUNT, {}, nullptr);
  EXPECT_EQ(cat->put_req.method(), boost::beast::http::verb::put);
  EXPECT_EQ(cat->put_req.target(), "/api/catalog/r1/s3cret");
  EXPECT_EQ(cat->put_req.count(boost::beast::http::field::authorization), 0u);

  // 256 becomes the x part and 128 the z directory, each padded to eight digits.
  job_id cube{256, 0, 128, 0, 1};
  auto data = data_put(ACCOUNT, cube, {}, nullptr);
  EXPECT_EQ(data->put_req.target(), "/api/data/r1/ch00webm/z00000128/y00000000.x00000256.webm");
  EXPECT_EQ(data->put_req[boost::beast::http::field::authorization], "Basic cjE6czNjcmV0");

  // The space in the name is escaped in the path, but basic_auth gets it raw.
  auto pending = pending_get(api_account{"/v/", "r 1", "pw"}, 42, nullptr);
  EXPECT_EQ(pending->get_req.method(), boost::beast::http::verb::get);
  EXPECT_EQ(pending->get_req.target(), "/v/pending/r%201/42");
  EXPECT_EQ(pending->get_req[boost::beast::http::field::authorization], basic_auth("r 1", "pw"));
}

TEST(UploadRequests, ASlashInThePasswordStaysInItsSegment) {
  // Unescaped, the slash would add a path segment and the question mark would start a query.
  auto cat = catalog_put(api_account{"", "r1", "a/b?c"}, {}, nullptr);
  EXPECT_EQ(cat->put_req.target(), "/api/catalog/r1/a%2Fb%3Fc");
}

}  // namespace
}  // namespace tulk::convert
