// The floor of the start-up benchmark: about the least a Qt Widgets program can
// do to show a window after one HTTP GET of the impressions page.
//
// usage: qyx-bench-floor URL TITLE
#include <QApplication>
#include <QString>
#include <QWidget>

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
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL TITLE\n", argv[0]);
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
    window.show();
    const int rc = app.exec();
    curl_global_cleanup();
    return rc;
}
