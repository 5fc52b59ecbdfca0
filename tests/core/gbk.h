#pragma once
// Tests write GBK texts in their UTF-8 form; this turns them into the bytes.

#include <string>

#include "core/text.h"

namespace qyx::test {

std::string gbk_bytes(const std::string& utf8);
inline Text gbk(const std::string& utf8) { return Text::from_bytes(gbk_bytes(utf8)); }

}  // namespace qyx::test
