#pragma once
// The two windows: how each is built and what its handlers do.

#include <QFont>
#include <QIcon>

#include "ui/services.h"

namespace qyx {

struct Program;
struct WebAccess;

WindowDefinition main_window_definition(Program& program);
WindowDefinition feedback_window_definition(const WebAccess& web);

QIcon program_icon();
// "宋体" 12 px underlined, or a Simplified-Chinese Song face where it is missing.
QFont link_font();

}  // namespace qyx
