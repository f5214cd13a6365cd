// Downloads one ftp:// URL into a local file with FtpCLient, the way the
// updater does, and exits 0 once the file is complete and closed or 1 when the
// transfer failed. bench/run times it and weighs its memory against curl.
// With --pin, over explicit FTPS to a server whose key has that pin.
//
//     ftpfetch [--pin sha256//BASE64] ftp://user:password@host:port/path LOCALFILE

#include "ftpclient.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    FtpSecurity security;
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("--pin")) {
        security.required = true;
        security.pin = arguments.at(2).toLatin1();
        arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    }
    const QUrl url = arguments.size() == 3 ? QUrl(arguments.at(1), QUrl::StrictMode) : QUrl();
    if (!url.isValid() || url.scheme() != QLatin1String("ftp") || url.host().isEmpty()) {
        std::fprintf(stderr,
                     "usage: ftpfetch [--pin sha256//BASE64] "
                     "ftp://user:password@host:port/path LOCALFILE\n");
        return 2;
    }

    // The updater names the archive relative to the login folder, without the
    // slash that a URL's path starts with.
    QString remotePath = url.path(QUrl::FullyDecoded);
    if (remotePath.startsWith(QLatin1Char('/')))
        remotePath.remove(0, 1);

    FtpCLient client;
    QObject::connect(&client, &FtpCLient::process, &application, [](int x, int id) {
        if (x == 100 && id == 0)
            QCoreApplication::exit(0);
        else if (x == -100)
            QCoreApplication::exit(1);
    });
    client.setHostPort(url.host(QUrl::FullyDecoded), url.port(21));
    client.setUserInfo(url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    client.setSecurity(security);
    client.get(remotePath, QFileInfo(arguments.at(2)).absoluteFilePath());
    return QCoreApplication::exec();
}
