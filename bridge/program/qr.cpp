/*
 * Encodes a text at the low correction level, which needs the fewest modules, and draws it either
 * as terminal characters or as an SVG image, with no state between calls.
 */
#include "program/qr.h"

#include <qrcodegen/qrcodegen.hpp>

namespace bridge {

std::string TerminalQr(const std::string &text) {
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW);
    const int quiet = 2;
    const int size = qr.getSize();
    // Anything outside the symbol counts as light: this makes the quiet zone, and fills the lower
    // half of the last line, since a symbol's size is odd.
    auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && qr.getModule(x, y); };
    std::string out;
    for (int y = -quiet; y < size + quiet; y += 2) {
        out += "\x1b[30;47m";  // black on white
        for (int x = -quiet; x < size + quiet; ++x) {
            const bool top = dark(x, y), bottom = dark(x, y + 1);
            out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        out += "\x1b[0m\n";
    }
    return out;
}

std::string SvgQr(const std::string &text) {
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW);
    const int quiet = 4;
    const int size = qr.getSize();
    const std::string side = std::to_string(size + 2 * quiet);
    std::string path;
    // Each dark module adds a unit square, shifted by the quiet zone: the one at 0,0 becomes
    // M4,4h1v1h-1z.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (qr.getModule(x, y))
                path += "M" + std::to_string(x + quiet) + "," + std::to_string(y + quiet) + "h1v1h-1z";
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path d=\"" + path +
           "\" fill=\"#000\"/></svg>";
}

}  // namespace bridge
