// Reply judging and request bodies, without a network.
#include "core/http_response_reader.h"
#include "core/service_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>

using ondrel::service::Kind;
using ondrel::service::parse_reply;

Q_DECLARE_METATYPE(Kind)

namespace {

// The comma is the full-width one (U+FF0C).
const QString kFailure = QStringLiteral("请求超时或出错\uFF0C请重试");
const QString kOddCode = QStringLiteral("谜之错误");

QByteArray chat_reply(const QByteArray &code_json)
{
    return "{\"code\":" + code_json + ",\"msg\":\"好\"}";
}

} // namespace

class TestServiceReply : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messageTexts()
    {
        QCOMPARE(ondrel::service::failure_text(), kFailure);
        QCOMPARE(ondrel::service::odd_code_text(), kOddCode);
    }

    void codeConversion_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("expected");
        const QString ok = QStringLiteral("好");

        QTest::newRow("number 200") << QByteArray("200") << ok;
        QTest::newRow("number 2e2") << QByteArray("2e2") << ok;
        QTest::newRow("number 200.5 cut to 200") << QByteArray("200.5") << ok;
        QTest::newRow("number 200.999") << QByteArray("200.999") << ok;
        QTest::newRow("number 199.999 cut to 199") << QByteArray("199.999") << kOddCode;
        QTest::newRow("number -200.5") << QByteArray("-200.5") << kOddCode;
        QTest::newRow("number 201") << QByteArray("201") << kOddCode;
        QTest::newRow("number -0") << QByteArray("-0") << kOddCode;
        QTest::newRow("number 1e300") << QByteArray("1e300") << kOddCode;
        QTest::newRow("number 1e20") << QByteArray("100000000000000000000") << kOddCode;
        QTest::newRow("number int64 min") << QByteArray("-9223372036854775808") << kOddCode;
        QTest::newRow("number 1e400 (out of range)") << QByteArray("1e400") << kFailure;
        QTest::newRow("true") << QByteArray("true") << kOddCode;
        QTest::newRow("false") << QByteArray("false") << kOddCode;

        QTest::newRow("string 200") << QByteArray("\"200\"") << ok;
        QTest::newRow("string padded") << QByteArray("\" 200 \"") << ok;
        QTest::newRow("string padded with wide space and tab") << QByteArray("\"\u3000\\t200\\n\"") << ok;
        QTest::newRow("string padded with U+001F") << QByteArray("\"\\u001f200\"") << ok;
        QTest::newRow("string +200") << QByteArray("\"+200\"") << ok;
        QTest::newRow("string 0200") << QByteArray("\"0200\"") << ok;
        QTest::newRow("string -200") << QByteArray("\"-200\"") << kOddCode;
        QTest::newRow("string -0") << QByteArray("\"-0\"") << kOddCode;
        QTest::newRow("string 201") << QByteArray("\"201\"") << kOddCode;
        QTest::newRow("string huge") << QByteArray("\"99999999999999999999999999200\"") << kOddCode;
        QTest::newRow("string 200.0") << QByteArray("\"200.0\"") << kFailure;
        QTest::newRow("string empty") << QByteArray("\"\"") << kFailure;
        QTest::newRow("string blank") << QByteArray("\"  \"") << kFailure;
        QTest::newRow("string sign only") << QByteArray("\"+\"") << kFailure;
        QTest::newRow("string space after sign") << QByteArray("\"+ 200\"") << kFailure;
        QTest::newRow("string inner space") << QByteArray("\"2 00\"") << kFailure;
        QTest::newRow("string hex") << QByteArray("\"0xc8\"") << kFailure;
        QTest::newRow("string 2e2") << QByteArray("\"2e2\"") << kFailure;
        QTest::newRow("string full-width digits") << QByteArray("\"２００\"") << kFailure;
        QTest::newRow("string zero-width space") << QByteArray("\"\u200b200\"") << kFailure;

        QTest::newRow("null") << QByteArray("null") << kFailure;
        QTest::newRow("object") << QByteArray("{\"code\":200}") << kFailure;
        QTest::newRow("array") << QByteArray("[200]") << kFailure;
    }
    void codeConversion()
    {
        QFETCH(QByteArray, code);
        QFETCH(QString, expected);
        QString failure;
        QCOMPARE(parse_reply(Kind::Chat, chat_reply(code), "application/json", &failure), expected);
        QCOMPARE(failure.isEmpty(), expected != kFailure);
    }

    void missingCode()
    {
        QString failure;
        QCOMPARE(parse_reply(Kind::Chat, "{\"msg\":\"好\"}", "application/json", &failure), kFailure);
        QVERIFY(failure.contains(QLatin1String("code")));
    }

    void replyShapes_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("expected");
        const QByteArray json = "application/json";

        QTest::newRow("translation") << Kind::Translate
                                     << QByteArray("{\"code\":200,\"msg\":{\"translatedText\":\"Hello\"}}") << json
                                     << QStringLiteral("Hello");
        QTest::newRow("translation, other members ignored")
            << Kind::Translate
            << QByteArray("{\"x\":[1],\"code\":200,\"msg\":{\"src\":\"zh\",\"translatedText\":\"Hi\"},\"y\":null}")
            << json << QStringLiteral("Hi");
        QTest::newRow("translation, msg is a string")
            << Kind::Translate << QByteArray("{\"code\":200,\"msg\":\"Hello\"}") << json << kFailure;
        QTest::newRow("translation, msg missing")
            << Kind::Translate << QByteArray("{\"code\":200}") << json << kFailure;
        QTest::newRow("translation, msg null")
            << Kind::Translate << QByteArray("{\"code\":200,\"msg\":null}") << json << kFailure;
        QTest::newRow("translation, translatedText missing")
            << Kind::Translate << QByteArray("{\"code\":200,\"msg\":{\"text\":\"Hi\"}}") << json << kFailure;
        QTest::newRow("translation, translatedText a number")
            << Kind::Translate << QByteArray("{\"code\":200,\"msg\":{\"translatedText\":5}}") << json << kFailure;
        QTest::newRow("translation, other code, msg unread")
            << Kind::Translate << QByteArray("{\"code\":500,\"msg\":\"internal\"}") << json << kOddCode;
        QTest::newRow("chat") << Kind::Chat << QByteArray("{\"code\":\"200\",\"msg\":\"答案\"}") << json
                              << QStringLiteral("答案");
        QTest::newRow("chat, msg is an object")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":{\"translatedText\":\"x\"}}") << json << kFailure;
        QTest::newRow("chat, msg is an array")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":[\"x\"]}") << json << kFailure;
        QTest::newRow("chat, empty msg") << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"\"}") << json
                                         << QString();
        QTest::newRow("chat, blank msg trimmed to nothing")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\" \\n\\u3000\"}") << json << QString();

        QTest::newRow("empty body") << Kind::Chat << QByteArray() << json << kFailure;
        QTest::newRow("blank body") << Kind::Chat << QByteArray(" \r\n") << json << kFailure;
        QTest::newRow("HTML error page")
            << Kind::Translate
            << QByteArray("<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>")
            << QByteArray("text/html") << kFailure;
        QTest::newRow("array body") << Kind::Chat << QByteArray("[{\"code\":200,\"msg\":\"x\"}]") << json << kFailure;
        QTest::newRow("string body") << Kind::Chat << QByteArray("\"200\"") << json << kFailure;
        QTest::newRow("number body") << Kind::Chat << QByteArray("200") << json << kFailure;
        QTest::newRow("truncated object")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"x\"") << json << kFailure;
        QTest::newRow("garbage after the object")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"x\"} !") << json << kFailure;
        QTest::newRow("UTF-8 byte order mark")
            << Kind::Chat << QByteArray("\xEF\xBB\xBF{\"code\":200,\"msg\":\"x\"}") << json << QStringLiteral("x");

        // Character sets: UTF-8 unless the reply names another one that we know.
        QStringEncoder gbk("GBK");
        QVERIFY(gbk.isValid());
        const QByteArray gbk_body = gbk.encode(QStringLiteral("{\"code\":200,\"msg\":\"你好，世界\"}"));
        QTest::newRow("GBK declared") << Kind::Chat << gbk_body << QByteArray("application/json; charset=GBK")
                                      << QStringLiteral("你好，世界");
        QTest::newRow("GBK declared, quoted, odd case")
            << Kind::Chat << gbk_body << QByteArray("application/json;CharSet=\"gbk\"") << QStringLiteral("你好，世界");
        QTest::newRow("latin1 declared") << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"caf\xE9\"}")
                                         << QByteArray("text/plain; format=flowed; charset=ISO-8859-1")
                                         << QStringLiteral("café");
        QTest::newRow("unknown charset falls back to UTF-8")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"caf\xC3\xA9\"}")
            << QByteArray("application/json; charset=x-no-such-set") << QStringLiteral("café");
        QTest::newRow("no charset on a non-JSON type is UTF-8")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"caf\xC3\xA9\"}") << QByteArray("text/html")
            << QStringLiteral("café");
        QTest::newRow("charset parameter name inside another value is ignored")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"caf\xC3\xA9\"}")
            << QByteArray("application/json; x-charset=latin1") << QStringLiteral("café");
        QTest::newRow("invalid UTF-8 byte becomes U+FFFD") << Kind::Chat
                                                           << QByteArray("{\"code\":200,\"msg\":\"a\xFF"
                                                                         "b\"}")
                                                           << json << QStringLiteral("a\uFFFDb");

        // References are resolved once, then the ends are trimmed.
        QTest::newRow("no-break space reference and wide spaces trimmed")
            << Kind::Translate
            << QByteArray("{\"code\":200,\"msg\":{\"translatedText\":\"&nbsp;你好\u3000\u3000\\n\"}}") << json
            << QStringLiteral("你好");
        QTest::newRow("resolved once only")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"&amp;quot;\"}") << json << QStringLiteral("&quot;");
        QTest::newRow("decimal apostrophe")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"it&#39;s\"}") << json << QStringLiteral("it's");
        QTest::newRow("line feed references at the ends")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\"&#10;a&#x0A;b&#xa;\"}") << json
            << QStringLiteral("a\nb");
        QTest::newRow("inner white space kept")
            << Kind::Chat << QByteArray("{\"code\":200,\"msg\":\" a \\n b \"}") << json << QStringLiteral("a \n b");
    }
    void replyShapes()
    {
        QFETCH(Kind, kind);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, expected);
        QString failure;
        QCOMPARE(parse_reply(kind, body, contentType, &failure), expected);
        QCOMPARE(failure.isEmpty(), expected != kFailure);
        QVERIFY(!failure.contains(QLatin1Char('\n')));
    }

    void httpResponses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("eof"); // the peer closes after these bytes
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // null: the reader must fail

        const QByteArray fails;
        QTest::newRow("content length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false
                                        << 200 << QByteArray("hello");
        QTest::newRow("bytes after the body are ignored")
            << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 200") << false << 500
            << QByteArray("hi");
        QTest::newRow("bare line feeds, no phrase")
            << QByteArray("HTTP/1.1 404\nContent-Length: 1\n\nx") << false << 404 << QByteArray("x");
        QTest::newRow("zero length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false << 200
                                     << QByteArray("");
        QTest::newRow("repeated equal lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nab") << false << 200
            << QByteArray("ab");
        QTest::newRow("until close, HTTP/1.0")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << true << 200 << QByteArray("all of it");
        QTest::newRow("chunked, extensions and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n")
            << false << 200 << QByteArray("abc0123456789");
        QTest::newRow("chunked wins over a length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n"
                          "2\r\nok\r\n0\r\n\r\n")
            << false << 200 << QByteArray("ok");
        QTest::newRow("unknown coding runs to the close")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nraw") << true << 200
            << QByteArray("raw");
        QTest::newRow("interim 100 then the reply")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << false << 200
            << QByteArray("ok");
        QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << 204
                                         << QByteArray("");
        QTest::newRow("folded field") << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 1\r\n\r\n!")
                                      << false << 200 << QByteArray("!");

        QTest::newRow("not HTTP") << QByteArray("<html>hello</html>\r\n\r\n") << false << 0 << fails;
        QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 200\r\n\r\n") << false << 0 << fails;
        QTest::newRow("two-digit status") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << 0 << fails;
        QTest::newRow("status below 100") << QByteArray("HTTP/1.1 010 OK\r\n\r\n") << false << 0 << fails;
        QTest::newRow("status glued to phrase") << QByteArray("HTTP/1.1 200OK\r\n\r\n") << false << 0 << fails;
        QTest::newRow("space in a field name")
            << QByteArray("HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n") << false << 200 << fails;
        QTest::newRow("fold before any field")
            << QByteArray("HTTP/1.1 200 OK\r\n folded\r\n\r\n") << false << 200 << fails;
        QTest::newRow("conflicting lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!") << false << 200
            << fails;
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << 200
                                         << fails;
        QTest::newRow("length beyond the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n") << false << 200 << fails;
        QTest::newRow("bad chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                        << false << 200 << fails;
        QTest::newRow("chunk size beyond the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n") << false << 200
            << fails;
        QTest::newRow("chunk data too long")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n") << false << 200
            << fails;
        QTest::newRow("switching protocols") << QByteArray("HTTP/1.1 101 Switching\r\n\r\n") << false << 101 << fails;
        QTest::newRow("closed inside the head") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << true << 0 << fails;
        QTest::newRow("closed without a reply") << QByteArray() << true << 0 << fails;
        QTest::newRow("closed inside a length body")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort") << true << 200 << fails;
        QTest::newRow("closed inside a chunked body")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab") << true << 200 << fails;
        QTest::newRow("head too large") << (QByteArray("HTTP/1.1 200 OK\r\nX: ") + QByteArray(70 * 1024, 'a')) << false
                                        << 0 << fails;
    }
    void httpResponses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, eof);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        using Reader = ondrel::service::ResponseReader;
        // All at once and one byte at a time must come to the same end.
        Reader whole, bytewise;
        whole.feed(bytes);
        for (char c : bytes)
            bytewise.feed(QByteArrayView(&c, 1));
        for (Reader *reader : {&whole, &bytewise}) {
            if (eof)
                reader->end_of_stream();
            if (body.isNull()) {
                QCOMPARE(reader->state(), Reader::State::Failed);
                QVERIFY(!reader->failure().isEmpty());
            } else {
                QCOMPARE(reader->state(), Reader::State::Done);
                QCOMPARE(reader->body(), body);
                QCOMPARE(reader->status(), status);
            }
        }
    }

    void httpHeaderLookup()
    {
        ondrel::service::ResponseReader reader;
        reader.feed("HTTP/1.1 200 OK\r\ncontent-type:  application/json; charset=GBK \t\r\nContent-Type: text/html\r\n"
                    "Content-Length: 0\r\n\r\n");
        QCOMPARE(reader.header("Content-Type"), QByteArray("application/json; charset=GBK"));
        QCOMPARE(reader.header("X-Missing"), QByteArray());
        // Once done, more input changes nothing.
        QCOMPARE(reader.feed("garbage"), ondrel::service::ResponseReader::State::Done);
    }

    void failureReasonNeverQuotesTheBody()
    {
        // The reason goes to standard output; the body may echo what the user wrote.
        const QByteArray bodies[] = {
            "<html>private words</html>",
            "{\"code\":200,\"msg\":\"private words\"}",
            "{\"code\":\"private words\",\"msg\":\"x\"}",
            "{\"code\":200,\"msg\":{\"translatedText\":[\"private words\"]}}",
        };
        for (const QByteArray &body : bodies) {
            QString failure;
            QCOMPARE(parse_reply(Kind::Translate, body, "application/json", &failure), kFailure);
            QVERIFY2(!failure.isEmpty(), body.constData());
            QVERIFY2(!failure.contains(QLatin1String("private")), qPrintable(failure));
        }
    }

    void requestBodies_data()
    {
        QTest::addColumn<QString>("content");
        QTest::newRow("plain") << QStringLiteral("hello");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks and line breaks kept") << QStringLiteral("  \n\t 你好 \r\n\u3000");
        QTest::newRow("quotes and backslashes") << QStringLiteral("say \"hi\" \\ C:\\path \\u0041 '");
        QTest::newRow("control characters") << QStringLiteral("a\u0001b\u001fc\u007f\b\f");
        QTest::newRow("astral and separators") << QString::fromUcs4(U"😀 \u2028 \u2029 \u0085 end");
        QTest::newRow("looks like JSON") << QStringLiteral("\"},\"target\":\"xx");
    }
    void requestBodies()
    {
        QFETCH(QString, content);
        const QByteArray body = ondrel::service::translate_body(content, QStringLiteral("zh-cn"));
        QVERIFY(body.startsWith("{\"content\":"));
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(body);
        QVERIFY(!utf8.hasError());

        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(body, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object.size(), 2);
        QCOMPARE(object.value(QLatin1String("content")).toString(), content);
        QCOMPARE(object.value(QLatin1String("target")).toString(), QStringLiteral("zh-cn"));
        // "content" first, then "target": the last member is the target.
        QVERIFY(body.endsWith(",\"target\":\"zh-cn\"}"));

        const QByteArray chat = ondrel::service::chat_body(content);
        const QJsonObject question = QJsonDocument::fromJson(chat, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(question.keys(), QStringList{QStringLiteral("question")});
        QCOMPARE(question.value(QLatin1String("question")).toString(), content);
    }

    void loneSurrogateStaysValidJson()
    {
        const QString content = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00);
        const QByteArray body = ondrel::service::chat_body(content);
        QStringDecoder utf8(QStringDecoder::Utf8);
        utf8.decode(body);
        QVERIFY(!utf8.hasError());
        QVERIFY(body.contains("\\ud800"));
        QVERIFY(body.contains("\\udc00"));
        QJsonParseError error{};
        QVERIFY(QJsonDocument::fromJson(body, &error).isObject());
        QCOMPARE(error.error, QJsonParseError::NoError);
    }
};

QTEST_APPLESS_MAIN(TestServiceReply)
#include "TestServiceReply.moc"
