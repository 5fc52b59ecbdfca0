#include "ui/hidden_browser.h"

#include <QTcpSocket>
#include <QUrl>

#include "ui/gbk.h"

namespace qyx {

HiddenBrowser::HiddenBrowser(QObject* parent, const Text& address)
    : QObject(parent), socket_(new QTcpSocket(this)) {
    const QUrl url(QStringLiteral("http://") + to_qstring(address));
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty()) path = QStringLiteral("/");
    if (url.hasQuery()) path += QStringLiteral("?") + url.query(QUrl::FullyEncoded);
    QString host = url.host(QUrl::FullyEncoded);
    if (url.port() != -1) host += QStringLiteral(":") + QString::number(url.port());
    request_ = QByteArrayLiteral("GET ") + path.toLatin1() + QByteArrayLiteral(" HTTP/1.1\r\nHost: ") +
               host.toLatin1() + QByteArrayLiteral("\r\nConnection: close\r\n\r\n");

    // Everything below runs from the event loop; the reply is read and dropped.
    connect(socket_, &QTcpSocket::connected, this, [this] { send_request(); });
    connect(socket_, &QTcpSocket::readyRead, this, [this] { socket_->readAll(); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] { socket_->abort(); });
    if (url.isValid() && !url.host().isEmpty()) {
        socket_->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
}

void HiddenBrowser::send_request() {
    socket_->write(request_);
}

}  // namespace qyx
