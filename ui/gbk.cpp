#include "ui/gbk.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace qyx {

QString to_qstring(const Text& text) {
    if (text.empty()) return QString();
    QStringDecoder decoder("GBK", QStringConverter::Flag::Stateless);
    // The decoder holds back a lead byte that ends the input; a zero byte
    // behind it (a text never holds one) forces it out as U+FFFD.
    QByteArray bytes(text.view().data(), static_cast<qsizetype>(text.view().size()));
    bytes.append('\0');
    QString decoded = decoder.decode(bytes);
    if (!decoded.isEmpty() && decoded.back() == QChar(u'\0')) decoded.chop(1);
    return decoded;
}

Text to_text(const QString& string) {
    if (string.isEmpty()) return Text();
    QStringEncoder encoder("GBK", QStringConverter::Flag::Stateless);
    const QByteArray bytes = encoder.encode(string);
    return Text::from_bytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace qyx
