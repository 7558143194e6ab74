#pragma once

#include <string>

namespace bridge {

// The text as a QR code in Unicode half blocks (two rows of modules per line),
// dark on light whatever the terminal's colours; ends with a newline.
std::string TerminalQr(const std::string &text);

// The same as an SVG image, one path for the dark modules, a quiet zone of
// four around them, scaled by its container.
std::string SvgQr(const std::string &text);

}  // namespace bridge
