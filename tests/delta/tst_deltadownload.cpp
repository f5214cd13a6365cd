#include "archivedownload.h"
#include "ftpaccessmanager.h"
#include "ftptestserver.h"
#include "installation.h"
#include "zipdirectory.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Installation;

namespace {

constexpr int FileCount = 24;
constexpr int FileSize = 96 * 1024;

// A release: FileCount files of random bytes, all with one time, but for
// the files changed, which get other bytes and a later time.
bool writeRelease(const QString &dir, const QVector<int> &changed, quint32 seed)
{
    const QDateTime built = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < FileCount; ++i) {
        const QString path = dir + QStringLiteral("/file%1.dll").arg(i, 2, 10, QLatin1Char('0'));
        const bool differs = changed.contains(i);
        if (!writeFile(path, randomBytes(FileSize + i, differs ? seed + quint32(i) : quint32(i))))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite)
            || !file.setFileTime(differs ? built.addDays(1) : built,
                                 QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

// The bytes of the entries of fresh that old does not hold as they are.
qint64 changedBytes(const QString &old, const QString &fresh)
{
    ZipDirectory before, after;
    if (!before.readFile(old) || !after.readFile(fresh))
        return -1;
    QVector<ZipEntry> entries = after.entries();
    std::sort(entries.begin(), entries.end(),
              [](const ZipEntry &a, const ZipEntry &b) { return a.offset < b.offset; });
    qint64 bytes = 0;
    for (int i = 0; i < entries.size(); ++i) {
        const bool kept =
            std::any_of(before.entries().cbegin(), before.entries().cend(),
                        [&](const ZipEntry &e) { return e.record == entries.at(i).record; });
        const qint64 end =
            i + 1 < entries.size() ? entries.at(i + 1).offset : after.directoryOffset();
        if (!kept)
            bytes += end - entries.at(i).offset;
    }
    return bytes + after.fileSize() - after.directoryOffset();
}

} // namespace

Q_DECLARE_METATYPE(FtpTestServer::Options)

// The archive assembled from the installed release's archive and ranges of
// the server's, against the real test FTP server and archives made by 7za.
class tst_DeltaDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void download_data();
    void download();

private:
    QTemporaryDir releases;
    QString first, second, third, allNew;
};

void tst_DeltaDownload::initTestCase()
{
    if (!FtpTestServer::available())
        QSKIP(qPrintable(FtpTestServer::whyUnavailable()));
    QVERIFY(releases.isValid());
    const struct
    {
        QString *archive;
        QVector<int> changed;
        quint32 seed;
    } made[] = { { &first, {}, 0 },
                 { &second, { 3, 11, 19 }, 1000 },
                 { &third, { 3, 11, 20 }, 2000 },
                 { &allNew,
                   { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23 },
                   3000 } };
    for (const auto &release : made) {
        const QString tree = releases.filePath(QString::number(release.seed));
        QVERIFY(writeRelease(tree, release.changed, release.seed));
        *release.archive =
            releases.filePath(QString::number(release.seed) + QStringLiteral(".zip"));
        QVERIFY(makeArchive(*release.archive, tree));
    }
}

void tst_DeltaDownload::download_data()
{
    QTest::addColumn<QString>("installedArchive"); // "" none, "garbage", or which release
    QTest::addColumn<QString>("offered");
    QTest::addColumn<FtpTestServer::Options>("options");
    QTest::addColumn<QString>("replacement"); // served once the first fetch is cut
    QTest::addColumn<bool>("assembled");
    QTest::addColumn<QString>("why"); // in the log when downloaded whole

    const FtpTestServer::Options plain;
    QTest::newRow("three files changed") << "first"
                                         << "second" << plain << "" << true << "";
    QTest::newRow("the same release again") << "second"
                                            << "second" << plain << "" << true << "";
    // The end's read passes, the first fetch is cut.
    FtpTestServer::Options cut;
    cut.dropDataAfter = 40 * 1024;
    cut.dropTimes = 1;
    cut.extra = QStringList { QStringLiteral("--cut-skip"), QStringLiteral("1") };
    QTest::newRow("a fetch cut off") << "first"
                                     << "second" << cut << "" << true << "";
    QTest::newRow("the server's archive changes meanwhile")
        << "first"
        << "second" << cut << "third" << false << "changed during the fetch";
    FtpTestServer::Options noRest;
    noRest.noRest = true;
    QTest::newRow("REST refused") << "first"
                                  << "second" << noRest << "" << false << "REST";
    QTest::newRow("no installed archive")
        << ""
        << "second" << plain << "" << false << "no archive of the installed release";
    QTest::newRow("installed archive not a zip")
        << "garbage"
        << "second" << plain << "" << false << "not a readable zip";
    QTest::newRow("everything changed") << "first"
                                        << "allNew" << plain << "" << false << "plain transfer";
}

void tst_DeltaDownload::download()
{
    QFETCH(QString, installedArchive);
    QFETCH(QString, offered);
    QFETCH(FtpTestServer::Options, options);
    QFETCH(QString, replacement);
    QFETCH(bool, assembled);
    QFETCH(QString, why);
    const QMap<QString, QString> archives {
        { "first", first }, { "second", second }, { "third", third }, { "allNew", allNew }
    };
    QTemporaryDir served, installation;
    QVERIFY(
        QFile::copy(archives.value(offered), served.filePath(QStringLiteral("vlm_update.zip"))));
    const QString local = installation.filePath(QStringLiteral("vlm_update.zip"));
    if (installedArchive == QLatin1String("garbage"))
        QVERIFY(writeFile(local, randomBytes(50000, 9)));
    else if (!installedArchive.isEmpty())
        QVERIFY(QFile::copy(archives.value(installedArchive), local));
    if (!replacement.isEmpty()) {
        options.replaceAfterCut = installation.filePath(QStringLiteral("next.zip"));
        QVERIFY(QFile::copy(archives.value(replacement), options.replaceAfterCut));
        // A day older: a file of the same size still differs.
        QFile next(options.replaceAfterCut);
        QVERIFY(next.open(QIODevice::ReadWrite)
                && next.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                                    QFileDevice::FileModificationTime));
    }
    options.root = served.path();
    options.recordFile = installation.filePath(QStringLiteral("record.txt"));
    // What the server's socket takes but never sends is not counted as sent.
    options.extra << QStringLiteral("--send-buffer") << QString::number(8 * 1024);
    FtpTestServer server;
    QVERIFY2(server.start(options), qPrintable(server.errorString()));

    FtpAccessManager network;
    ArchiveDownload download(&network);
    TransferLimits limits;
    limits.retryPausesMs = { 10, 20 };
    download.setLimits(limits);
    DeltaSettings settings;
    settings.mergeGap = 16 * 1024;
    download.setDeltaSettings(settings);
    QStringList notes;
    connect(&download, &ArchiveDownload::note, this, [&](const QString &line) { notes << line; });
    QList<qint64> shown;
    connect(&download, &ArchiveDownload::progress, this,
            [&](qint64 done, qint64 total) { shown << done * 100 / qMax<qint64>(1, total); });
    QSignalSpy finished(&download, &ArchiveDownload::finished);
    QUrl url(QStringLiteral("ftp://velmorapro:qz482@127.0.0.1/vlm_update.zip"));
    url.setPort(server.port());
    download.start(url, local, true);
    QVERIFY2(finished.wait(60000), qPrintable(download.errorString() + notes.join('\n')));

    const QString expected =
        replacement.isEmpty() ? archives.value(offered) : archives.value(replacement);
    QVERIFY2(readFile(local) == readFile(expected), qPrintable(notes.join(QLatin1Char('\n'))));
    QCOMPARE(download.wasAssembled(), assembled);
    QVERIFY(std::is_sorted(shown.cbegin(), shown.cend()));
    QVERIFY(!shown.contains(100) || shown.last() == 100);
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".delta")));
    const QString log = notes.join(QLatin1Char('\n'));
    if (!assembled) {
        QVERIFY2(log.contains(why), qPrintable(log));
        return;
    }
    QVERIFY2(log.contains(QStringLiteral("was assembled")), qPrintable(log));
#ifdef Q_OS_WIN
    QSKIP("under Wine a socket's receive window stays the host's: the server sends up to a "
          "megabyte beyond each range, which Windows itself holds to the window set");
#endif
    // The changed entries, the directory, and per range what the receive
    // window and the server's socket hold beyond it.
    QTRY_VERIFY(!FtpTestServer::recordedTransfers(options.recordFile).isEmpty());
    qint64 sent = 0;
    const auto transfers = FtpTestServer::recordedTransfers(options.recordFile);
    for (const auto &transfer : transfers)
        sent += transfer.second;
    const qint64 bound =
        changedBytes(local.isEmpty() ? QString() : archives.value(installedArchive), expected)
        + transfers.size() * 96 * 1024;
    QString record;
    for (const auto &transfer : transfers)
        record += QStringLiteral(" %1+%2").arg(transfer.first).arg(transfer.second);
    QVERIFY2(sent <= bound,
             qPrintable(QStringLiteral("%1 bytes sent, bound %2:%3\n%4")
                            .arg(sent)
                            .arg(bound)
                            .arg(record, log)));
}

QTEST_GUILESS_MAIN(tst_DeltaDownload)
#include "tst_deltadownload.moc"
