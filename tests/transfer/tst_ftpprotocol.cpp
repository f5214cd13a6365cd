#include "ftpprotocol.h"

#include <QTest>
#include <QUrl>

// How the values carried by the server's replies are read.
class tst_FtpProtocol : public QObject
{
    Q_OBJECT

private slots:
    void readSize_data();
    void readSize();
    void readModificationTime_data();
    void readModificationTime();
    void readPassivePort_data();
    void readPassivePort();
    void withoutPassword();
};

void tst_FtpProtocol::readSize_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("size");

    QTest::newRow("size") << 213 << QByteArray("300000") << int(Ftp::SizeAnswer::Known)
                          << qint64(300000);
    QTest::newRow("empty file") << 213 << QByteArray("0") << int(Ftp::SizeAnswer::Known)
                                << qint64(0);
    QTest::newRow("zip64 size") << 213 << QByteArray(" 4831838208 ") << int(Ftp::SizeAnswer::Known)
                                << qint64(4831838208);
    QTest::newRow("refused") << 550 << QByteArray("not a plain file")
                             << int(Ftp::SizeAnswer::Unknown) << qint64(-1);
    QTest::newRow("not implemented")
        << 502 << QByteArray("SIZE") << int(Ftp::SizeAnswer::Unknown) << qint64(-1);
    QTest::newRow("negative") << 213 << QByteArray("-5") << int(Ftp::SizeAnswer::Impossible)
                              << qint64(-1);
    QTest::newRow("signed") << 213 << QByteArray("+5") << int(Ftp::SizeAnswer::Impossible)
                            << qint64(-1);
    QTest::newRow("words") << 213 << QByteArray("big") << int(Ftp::SizeAnswer::Impossible)
                           << qint64(-1);
    QTest::newRow("beyond any disk") << 213 << QByteArray("99999999999999999999")
                                     << int(Ftp::SizeAnswer::Impossible) << qint64(-1);
}

void tst_FtpProtocol::readSize()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(qint64, size);
    const Ftp::SizeAnswer answer = Ftp::readSize(code, text);
    QCOMPARE(int(answer.kind), kind);
    QCOMPARE(answer.size, size);
}

void tst_FtpProtocol::readModificationTime_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("time");
    QTest::newRow("time") << 213 << QByteArray("20261208123456") << QByteArray("20261208123456");
    QTest::newRow("with fraction")
        << 213 << QByteArray("20261208123456.123") << QByteArray("20261208123456.123");
    QTest::newRow("refused") << 550 << QByteArray("20261208123456") << QByteArray();
    QTest::newRow("short") << 213 << QByteArray("2026120812") << QByteArray();
    QTest::newRow("words") << 213 << QByteArray("yesterday") << QByteArray();
}

void tst_FtpProtocol::readModificationTime()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, time);
    QCOMPARE(Ftp::readModificationTime(code, text), time);
}

void tst_FtpProtocol::readPassivePort_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<int>("port");

    QTest::newRow("PASV") << 227 << QByteArray("Entering passive mode (127,0,0,1,222,207).")
                          << false << 222 * 256 + 207;
    // Only the port counts, whatever address is named.
    QTest::newRow("PASV, another address")
        << 227 << QByteArray("Entering Passive Mode (10,9,8,7,4,1)") << false << 1025;
    QTest::newRow("EPSV") << 229 << QByteArray("Entering extended passive mode (|||50123|)") << true
                          << 50123;
    QTest::newRow("PASV with a byte above 255")
        << 227 << QByteArray("(127,0,0,1,256,1)") << false << 0;
    QTest::newRow("port 0") << 227 << QByteArray("(127,0,0,1,0,0)") << false << 0;
    QTest::newRow("EPSV beyond 65535") << 229 << QByteArray("(|||70000|)") << true << 0;
    QTest::newRow("refused") << 425 << QByteArray("Can't open data connection") << false << 0;
    QTest::newRow("wrong code") << 229 << QByteArray("(127,0,0,1,4,1)") << false << 0;
}

void tst_FtpProtocol::readPassivePort()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(bool, extended);
    QFETCH(int, port);
    QCOMPARE(int(Ftp::readPassivePort(code, text, extended)), port);
}

void tst_FtpProtocol::withoutPassword()
{
    QUrl url(QStringLiteral("ftp://velmorapro:qz%20482@127.0.0.1:2121/vlm_update.zip"));
    const QString echoed = QStringLiteral("cannot reach ftp://velmorapro:qz482@x and "
                                          "ftp://velmorapro:qz%20482@x and velmorapro:qz 482@x");
    url.setPassword(QStringLiteral("qz482"));
    QCOMPARE(Ftp::withoutPassword(echoed, url),
             QStringLiteral("cannot reach ftp://velmorapro:***@x and "
                            "ftp://velmorapro:qz%20482@x and velmorapro:qz 482@x"));
    url.setPassword(QStringLiteral("qz 482"));
    QCOMPARE(Ftp::withoutPassword(echoed, url),
             QStringLiteral("cannot reach ftp://velmorapro:qz482@x and "
                            "ftp://velmorapro:***@x and velmorapro:***@x"));
}

QTEST_GUILESS_MAIN(tst_FtpProtocol)
#include "tst_ftpprotocol.moc"
