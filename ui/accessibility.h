#pragma once
// What assistive technology sees of the program's own controls: labels with
// their captions, pressable links, the preview box as read-only text with a
// press that copies, and the card picture with its description.

namespace qyx {

// Installs the interface factory. Cheap: Qt asks it for an interface only
// once assistive technology asks for the control.
void install_accessibility();

}  // namespace qyx
