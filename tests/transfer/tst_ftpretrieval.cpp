#include "ftpaccessmanager.h"
#include "ftpretrieval.h"
#include "ftptestserver.h"
#include "installation.h"
#include "rangeread.h"

#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(FtpTestServer::Options)
Q_DECLARE_METATYPE(ByteRanges)

// Ranges of one file on one login, against the real test FTP server.
class tst_FtpRetrieval : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ranges_data();
    void ranges();

private:
    QTemporaryDir served;
};

void tst_FtpRetrieval::initTestCase()
{
    if (!FtpTestServer::available())
        QSKIP(qPrintable(FtpTestServer::whyUnavailable()));
    QVERIFY(served.isValid());
}

void tst_FtpRetrieval::ranges_data()
{
    QTest::addColumn<FtpTestServer::Options>("options");
    QTest::addColumn<int>("size");
    QTest::addColumn<ByteRanges>("wanted");

    QTest::newRow("fast server") << FtpTestServer::Options() << 2 * 1024 * 1024
                                 << ByteRanges { { 100, 5000 },
                                                 { 700000, 900000 },
                                                 { 2000000, 2000100 },
                                                 { 2097000, 2097152 } };
    // Every byte read as it comes: a range ends with nothing left unread,
    // where a plain close would be a FIN.
    FtpTestServer::Options slow;
    slow.dripIntervalMs = 2;
    QTest::newRow("slow server") << slow << 4000
                                 << ByteRanges { { 10, 20 }, { 1000, 1010 }, { 2500, 2504 } };
}

void tst_FtpRetrieval::ranges()
{
    QFETCH(FtpTestServer::Options, options);
    QFETCH(int, size);
    QFETCH(ByteRanges, wanted);
    const QByteArray content = Installation::randomBytes(size, 4);
    QVERIFY(Installation::writeFile(served.filePath(QStringLiteral("vlm_update.zip")), content));
    options.root = served.path();
    FtpTestServer server;
    QVERIFY2(server.start(options), qPrintable(server.errorString()));

    FtpAccessManager network;
    QUrl url(QStringLiteral("ftp://velmorapro:qz482@127.0.0.1/vlm_update.zip"));
    url.setPort(server.port());
    const RangeRead read = readRanges(network, url, wanted, 30000);
    QVERIFY2(read.errorString.isEmpty(), qPrintable(read.errorString));
    QCOMPARE(read.received, slices(content, wanted));
    // The session's end comes after every ABOR it sent.
    QVERIFY(server.waitForEvent("quit"));
    QCOMPARE(server.eventCount("data-closed-in-order"), 0);
    QCOMPARE(server.eventCount("login-failed"), 0);
}

QTEST_GUILESS_MAIN(tst_FtpRetrieval)
#include "tst_ftpretrieval.moc"
