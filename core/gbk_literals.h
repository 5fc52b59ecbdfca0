#pragma once
// The program's own GBK texts that core and net need (what the site must
// agree on is in core/contract.h). Sources are UTF-8, so the
// bytes are spelled out; the UTF-8 form stands beside each one.

namespace qyx::gbk {

inline constexpr const char kStatusTotal[] = "\xCC\xE1\xCA\xBE\xA3\xBA\xB9\xB2 ";  // "提示：共 "
inline constexpr const char kStatusPages[] = " \xCC\xF5 \xB5\xB1\xC7\xB0\xD2\xB3\xCA\xFD ";  // " 条 当前页数 "
inline constexpr const char kAllocFailedHead[] = "\xB7\xD6\xC5\xE4 ";           // "分配 "
inline constexpr const char kAllocFailedTail[] = " \xD7\xD6\xBD\xDA\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC!";  // " 字节内存失败!"

}  // namespace qyx::gbk
