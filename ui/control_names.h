#pragma once
// The names the controls bear within their window: the handlers and the tests
// address controls by them, so each is written once here.

#include <QString>

namespace qyx {

// Every window's controls lie in one panel of this name.
inline const QString kPanelName = QStringLiteral("外形框1");

namespace main_controls {

// Slot k (1 to 7) is "标签k".
inline QString slot(int k) {
    return QStringLiteral("标签") + QString::number(k);
}
inline const QString kPreview = QStringLiteral("编辑框1");
inline const QString kCard = QStringLiteral("图片框1");
inline const QString kHint = QStringLiteral("标签9");
inline const QString kResult = QStringLiteral("标签8");
inline const QString kInstruction = QStringLiteral("标签000");
inline const QString kSeparator = QStringLiteral("标签0100");
inline const QString kPrevious = QStringLiteral("标签5111");
inline const QString kNext = QStringLiteral("标签410000000004");
inline const QString kFeedbackLink = QStringLiteral("标签14");
inline const QString kMoreLink = QStringLiteral("标签15");
inline const QString kBrowser = QStringLiteral("超文本浏览框1");

}  // namespace main_controls

namespace feedback_controls {

inline const QString kNameCaption = QStringLiteral("标签1");
inline const QString kName = QStringLiteral("编辑框1");
inline const QString kMessageCaption = QStringLiteral("标签2");
inline const QString kMessage = QStringLiteral("编辑框2");
inline const QString kSend = QStringLiteral("按钮1");
inline const QString kResult = QStringLiteral("标签3");

}  // namespace feedback_controls

}  // namespace qyx
