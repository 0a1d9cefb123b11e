// How a reply body becomes text before the plain-error test and the JSON parser see it.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/api_service.h"

namespace vedovozi {
namespace {

TEST(ReplyCharset, Table) {
  const QByteArray utf8 = "{\"m\":\"\xc3\xa9\"}";                    // é in UTF-8
  const QByteArray latin1 = "{\"m\":\"\xe9\"}";                      // é in ISO-8859-1
  const QByteArray cp1251 = "{\"m\":\"\xcf\xf0\xe8\xe2\xe5\xf2\"}";  // Привет in windows-1251
  const QString e = QStringLiteral("{\"m\":\"\u00e9\"}");
  struct Case {
    const char* name;
    QByteArray body;
    QByteArray contentType;
    QString expected;
  };
  const Case cases[] = {
      {"json without charset is UTF-8", utf8, "application/json", e},
      {"json media type is case-insensitive", utf8, "Application/JSON", e},
      {"named UTF-8", utf8, "application/json; charset=utf-8", e},
      {"named UTF-8, quoted and upper case", utf8, "application/json;charset=\"UTF-8\"", e},
      {"named ISO-8859-1", latin1, "application/json; charset=ISO-8859-1", e},
      {"named windows-1251", cp1251, "application/json; charset=windows-1251",
       QStringLiteral("{\"m\":\"\u041f\u0440\u0438\u0432\u0435\u0442\"}")},
      {"named charset on another media type", utf8, "text/plain; charset=utf-8", e},
      // Everything else is read as ISO-8859-1, so UTF-8 bytes come out as two characters each.
      {"no header", utf8, "", QStringLiteral("{\"m\":\"\u00c3\u00a9\"}")},
      {"other media type without charset", utf8, "text/html", QStringLiteral("{\"m\":\"\u00c3\u00a9\"}")},
      {"unknown charset", utf8, "application/json; charset=no-such-set",
       QStringLiteral("{\"m\":\"\u00c3\u00a9\"}")},
      {"empty charset", utf8, "application/json; charset=", QStringLiteral("{\"m\":\"\u00c3\u00a9\"}")},
      {"the machine's locale is not a charset", utf8, "application/json; charset=locale",
       QStringLiteral("{\"m\":\"\u00c3\u00a9\"}")},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiService::_decodeBody(c.body, c.contentType), c.expected) << c.name;
}

TEST(ReplyCharset, AByteOrderMarkStaysTheFirstCharacter) {
  // The plain-error test looks at the very first character, so decoding must not drop the mark.
  const QByteArray body = "\xef\xbb\xbf{}";
  for (const char* type : {"application/json", "application/json; charset=utf-8"})
    EXPECT_EQ(ApiService::_decodeBody(body, type), QStringLiteral("\ufeff{}")) << type;
  EXPECT_EQ(ApiService::_decodeBody(body, "text/plain"), QStringLiteral("\u00ef\u00bb\u00bf{}"));
}

TEST(ReplyCharset, InvalidBytesFailTheCall) {
  const std::pair<QByteArray, QByteArray> cases[] = {
      {"{\"m\":\"\xff\"}", "application/json"},
      {"{\"m\":\"\xc3\"}", "application/json; charset=utf-8"},
      {"{\"m\":\"\xe9\"}", "application/json; charset=us-ascii"},
  };
  for (const auto& [body, type] : cases)
    EXPECT_THROW(ApiService::_decodeBody(body, type), NetworkError) << type.data();
  // ISO-8859-1 has a character for every byte.
  EXPECT_EQ(ApiService::_decodeBody("\xff", "").size(), 1);
}

}  // namespace
}  // namespace vedovozi
