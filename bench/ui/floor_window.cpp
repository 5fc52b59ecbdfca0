// The floor of the start-up benchmark: about the least a Qt Widgets program can
// do to show a window after one HTTP GET of the impressions page. With
// --text it also shows page 1's seven impressions in the program's Song face,
// the least that does the program's visible work.
//
// usage: qyx-bench-floor URL TITLE [--text]
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringDecoder>
#include <QWidget>

#include <cstring>

#include "core/page.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

size_t keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--text") == 0)) {
        std::fprintf(stderr, "usage: %s URL TITLE [--text]\n", argv[0]);
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string body;
    if (CURL* h = curl_easy_init()) {
        curl_easy_setopt(h, CURLOPT_URL, argv[1]);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
    }

    QWidget window;
    window.setWindowTitle(QString::fromUtf8(argv[2]));
    window.setFixedSize(544, 360);
    if (argc == 4) {
        qyx::ImpressionPage page;
        qyx::load_impressions(page, qyx::ByteBlock::from_bytes(body));
        QFont song;
        song.setFamilies({QStringLiteral("AR PL SungtiL GB")});
        song.setPixelSize(12);
        song.setUnderline(true);
        QStringDecoder gbk("GBK");
        for (int k = 1; k <= 7; ++k) {
            const qyx::Text item = qyx::item_text(page, k);
            auto* label = new QLabel(gbk.decode(QByteArrayView(item.view().data(), item.length())), &window);
            label->setFont(song);
            label->setGeometry(349, 36 + 34 * (k - 1), 176, 28);
        }
    }
    window.show();
    const int rc = app.exec();
    curl_global_cleanup();
    return rc;
}
