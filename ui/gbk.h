#pragma once
// The one place where GBK byte texts meet the toolkit's Unicode strings.

#include <QString>

#include "core/text.h"

namespace qyx {

// Bytes that do not decode become replacement characters (U+FFFD); an
// incomplete character at the end becomes one as well.
QString to_qstring(const Text& text);

// Characters GBK cannot hold become "?"; the empty string gives the absent text.
Text to_text(const QString& string);

}  // namespace qyx
