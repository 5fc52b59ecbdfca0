/*
 * Turns UTF-8 test text into GBK bytes with iconv, and throws when no GBK converter exists or any
 * character has no GBK form.
 */
#include "gbk.h"

#include <iconv.h>

#include <stdexcept>

namespace qyx::test {

std::string gbk_bytes(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK converter");
    // The output buffer is oversized; the ol bytes left unused are cut off at the end.
    std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) throw std::runtime_error("not convertible to GBK: " + utf8);
    out.resize(out.size() - ol);
    return out;
}

}  // namespace qyx::test
