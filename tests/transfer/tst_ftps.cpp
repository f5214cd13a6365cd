#include "ftpaccessmanager.h"
#include "ftpclient.h"
#include "ftpretrieval.h"
#include "ftptestserver.h"
#include "installation.h"
#include "rangeread.h"

#include <QTemporaryDir>
#include <QTest>

using Installation::readFile;
using Installation::writeFile;

namespace {

using Pair = QPair<int, int>;

// How the client trusts the server in a row.
enum class Trust {
    Pin, // the pin of the certificate the server shows
    WrongPin,
    Authority, // no pin: the test authority beside the system's
};

} // namespace

Q_DECLARE_METATYPE(Trust)
Q_DECLARE_METATYPE(FtpTestServer::Options)
Q_DECLARE_METATYPE(QSsl::SslProtocol)

// FTP over TLS: the control connection secured before the login, every data
// connection secured and resuming its session, against the Python test
// server and against a real vsftpd that requires the reuse.
class tst_Ftps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void download_data();
    void download();
    void upload();
    void realServer_data();
    void realServer();

private:
    FtpSecurity security(Trust trust, const QString &certificate) const;
    bool serve(FtpTestServer::Options options, const QString &certificate);
    FtpCLient *newClient(const FtpSecurity &security);
    bool transfer(std::function<void()> start, QList<Pair> *pairs);

    QTemporaryDir certificates;
    QTemporaryDir served;
    QTemporaryDir local;
    FtpTestServer server;
    QScopedPointer<FtpCLient> client;
    QStringList logged;
};

void tst_Ftps::initTestCase()
{
    if (!FtpTestServer::available())
        QSKIP(qPrintable(FtpTestServer::whyUnavailable()));
    if (!QSslSocket::supportsSsl())
        QSKIP("this Qt has no TLS");
    QVERIFY(certificates.isValid() && served.isValid() && local.isValid());
}

void tst_Ftps::cleanup()
{
    client.reset();
    logged.clear();
    server.stop();
    QDir(local.path()).removeRecursively();
    QDir().mkpath(local.path());
}

FtpSecurity tst_Ftps::security(Trust trust, const QString &certificate) const
{
    FtpSecurity tls;
    tls.required = true;
    const QList<QSslCertificate> shown =
        QSslCertificate::fromPath(certificates.filePath(certificate + QStringLiteral(".pem")));
    switch (trust) {
    case Trust::Pin:
        tls.pin = shown.isEmpty() ? QByteArray("sha256//none") : FtpSecurity::pinOf(shown.first());
        break;
    case Trust::WrongPin:
        tls.pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
        break;
    case Trust::Authority:
        tls.extraAuthorities =
            QSslCertificate::fromPath(certificates.filePath(QStringLiteral("authority.pem")));
        break;
    }
    return tls;
}

bool tst_Ftps::serve(FtpTestServer::Options options, const QString &certificate)
{
    options.root = served.path();
    if (!certificate.isEmpty())
        options.extra << QStringLiteral("--tls") << certificates.path()
                      << QStringLiteral("--tls-certificate") << certificate;
    if (server.start(options))
        return true;
    qWarning("%s", qPrintable(server.errorString()));
    return false;
}

FtpCLient *tst_Ftps::newClient(const FtpSecurity &security)
{
    client.reset(new FtpCLient);
    client->setHostPort(QStringLiteral("127.0.0.1"), server.port());
    client->setUserInfo(QStringLiteral("velmorapro"), QStringLiteral("qz482"));
    client->setSecurity(security);
    TransferLimits limits;
    limits.stallMs = 10000;
    limits.retryPausesMs = { 10, 20 };
    client->setLimits(limits);
    client->setLogger([this](const QString &line) { logged.append(line); });
    return client.data();
}

bool tst_Ftps::transfer(std::function<void()> start, QList<Pair> *pairs)
{
    connect(client.data(), &FtpCLient::process, this, [pairs](int x, int id) {
        pairs->append({ x, id });
    });
    start();
    return QTest::qWaitFor(
        [pairs] { return !pairs->isEmpty() && qAbs(pairs->last().first) == 100; }, 60000);
}

void tst_Ftps::download_data()
{
    QTest::addColumn<QString>("certificate"); // what the server shows; empty: plain FTP
    QTest::addColumn<Trust>("trust");
    QTest::addColumn<FtpTestServer::Options>("options");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("reason"); // of the failure; empty: the file arrives

    const FtpTestServer::Options plain;
    QTest::newRow("whole file, pinned") << "sound" << Trust::Pin << plain << 3000000 << "";
    QTest::newRow("whole file, by the authority")
        << "sound" << Trust::Authority << plain << 3000000 << "";
    QTest::newRow("self-signed, pinned") << "self-signed" << Trust::Pin << plain << 300000 << "";
    // With a pin, the pin alone decides.
    QTest::newRow("expired, pinned") << "expired" << Trust::Pin << plain << 300000 << "";
    QTest::newRow("empty file") << "sound" << Trust::Pin << plain << 0 << "";
    FtpTestServer::Options cut;
    cut.dropDataAfter = 400000;
    cut.dropTimes = 1;
    QTest::newRow("resumed after a cut") << "sound" << Trust::Pin << cut << 1000000 << "";

    QTest::newRow("wrong pin") << "sound" << Trust::WrongPin << plain << 300000
                               << "does not carry the pinned key";
    QTest::newRow("expired, no pin")
        << "expired" << Trust::Authority << plain << 300000 << "expired";
    QTest::newRow("another host's, no pin")
        << "wrong-host" << Trust::Authority << plain << 300000 << "host name";
    QTest::newRow("self-signed, no pin")
        << "self-signed" << Trust::Authority << plain << 300000 << "self-signed";
    FtpTestServer::Options refusing;
    refusing.extra << QStringLiteral("--refuse-tls");
    QTest::newRow("AUTH TLS refused")
        << "sound" << Trust::Pin << refusing << 300000 << "refused TLS";
    QTest::newRow("plain server") << "" << Trust::Pin << plain << 300000 << "refused TLS";
}

void tst_Ftps::download()
{
    QFETCH(QString, certificate);
    QFETCH(Trust, trust);
    QFETCH(FtpTestServer::Options, options);
    QFETCH(int, size);
    QFETCH(QString, reason);
    const QByteArray content = Installation::randomBytes(size, 3);
    QVERIFY(writeFile(served.filePath(QStringLiteral("vlm_update.zip")), content));
    QVERIFY(serve(options, certificate));
    // The certificates exist once a TLS server has started.
    const FtpSecurity tls =
        security(trust, certificate.isEmpty() ? QStringLiteral("sound") : certificate);

    const QString target = local.filePath(QStringLiteral("vlm_update.zip"));
    newClient(tls);
    QList<Pair> pairs;
    QVERIFY(transfer([&] { client->get(QStringLiteral("vlm_update.zip"), target); }, &pairs));

    // Nothing of the account ever went out in clear.
    QCOMPARE(server.eventCount("account-in-clear"), 0);
    if (reason.isEmpty()) {
        QVERIFY2(pairs.last() == Pair(100, 0), qPrintable(client->errorString()));
        QCOMPARE(readFile(target), content);
        QCOMPARE(logged.filter(QStringLiteral("was cut off")).size(),
                 options.dropDataAfter >= 0 ? 1 : 0);
        return;
    }
    QCOMPARE(pairs.last(), Pair(-100, 1));
    const QString error = client->errorString();
    QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())), qPrintable(error));
    // Never a fall-back to plain FTP, and never a new try.
    QCOMPARE(logged.filter(QStringLiteral("was cut off")).size(), 0);
}

// The upload is complete only once its TLS data connection was closed with
// close-notify and the server confirmed the file.
void tst_Ftps::upload()
{
    const QByteArray content = Installation::randomBytes(2 * 1024 * 1024 + 5, 4);
    const QString source = local.filePath(QStringLiteral("upload.bin"));
    QVERIFY(writeFile(source, content));
    QVERIFY(serve(FtpTestServer::Options(), QStringLiteral("sound")));
    newClient(security(Trust::Pin, QStringLiteral("sound")));
    QList<Pair> pairs;
    QVERIFY(transfer([&] { client->put(source, QStringLiteral("uploaded.bin")); }, &pairs));
    QCOMPARE(pairs.last(), Pair(100, 1));
    // The size first: a cut-off tail reads at a glance.
    const QByteArray stored = readFile(served.filePath(QStringLiteral("uploaded.bin")));
    QCOMPARE(stored.size(), content.size());
    QCOMPARE(stored, content);
    QCOMPARE(server.eventCount("account-in-clear"), 0);
}

void tst_Ftps::realServer_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QSsl::SslProtocol>("protocol");
    for (const char *program : { "vsftpd", "proftpd", "pure-ftpd" }) {
        QTest::addRow("%s, TLS 1.2", program) << program << QSsl::TlsV1_2;
        QTest::addRow("%s, TLS 1.3", program) << program << QSsl::TlsV1_3;
    }
}

// Real servers; vsftpd and ProFTPD require each data connection to resume the
// control connection's TLS session: several ranges on one login, then a
// whole file.
void tst_Ftps::realServer()
{
    QFETCH(QString, program);
    QFETCH(QSsl::SslProtocol, protocol);
    const QByteArray content = Installation::randomBytes(3 * 1024 * 1024, 6);
    QVERIFY(writeFile(served.filePath(QStringLiteral("vlm_update.zip")), content));
    FtpTestServer::Options options;
    options.realServer = program;
    options.root = served.path();
    options.extra << QStringLiteral("--tls") << certificates.path();
    if (!server.start(options))
        QSKIP(qPrintable(
            QStringLiteral("%1 cannot run here: %2").arg(program, server.errorString())));
    FtpSecurity tls = security(Trust::Pin, QStringLiteral("sound"));
    tls.protocol = protocol;

    FtpAccessManager network;
    network.setSecurity(tls);
    // Relative, as the updater names it: the server resolves it in the
    // account's folder.
    QUrl url(QStringLiteral("ftp://velmorapro:qz482@127.0.0.1"));
    url.setPort(server.port());
    url.setPath(QStringLiteral("vlm_update.zip"));
    const ByteRanges ranges { { 100, 5000 },
                              { 700000, 900000 },
                              { 2000000, 2000100 },
                              { 3000000, 3100000 },
                              { 3145000, 3145728 } };
    const RangeRead read = readRanges(network, url, ranges, 60000);
    QVERIFY2(read.errorString.isEmpty(), qPrintable(read.errorString));
    QCOMPARE(read.received, slices(content, ranges));

    newClient(tls);
    QList<Pair> pairs;
    const QString target = local.filePath(QStringLiteral("vlm_update.zip"));
    QVERIFY(transfer([&] { client->get(QStringLiteral("vlm_update.zip"), target); }, &pairs));
    QVERIFY2(pairs.last() == Pair(100, 0), qPrintable(client->errorString()));
    QCOMPARE(readFile(target), content);
}

QTEST_GUILESS_MAIN(tst_Ftps)
#include "tst_ftps.moc"
