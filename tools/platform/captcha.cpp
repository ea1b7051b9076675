/*
 * Draws five random digits as rotated groups of small squares in a 120x40 SVG, and returns the
 * digits beside the picture as a data address. Later SVG elements paint over earlier ones, so the
 * six lines lie behind the digits and the thirty dots on top.
 */
#include "captcha.h"

#include <array>

#include <fmt/format.h>

#include "crypto.h"

namespace kw::platform_server {

namespace {

// 5x7 glyphs of the digits that cannot be mistaken for letters (2-9), one
// row per text, '#' = ink.
constexpr std::array<std::array<const char*, 7>, 8> kGlyphs{{
    {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"},
    {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "},
    {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "},
    {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "},
    {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "},
    {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "},
    {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "},
    {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "},
}};
constexpr int kLength = 5;
constexpr int kCell = 4;

// Uniform in [-span, span]: for span 2 the draw is 0 to 4, less 2.
int jitter(int span) { return static_cast<int>(random_below(static_cast<uint32_t>(2 * span + 1))) - span; }

}  // namespace

Captcha make_captcha() {
  Captcha out;
  std::string svg =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40" viewBox="0 0 120 40">)svg"
      R"svg(<rect width="120" height="40" fill="#f3f5f8"/>)svg";
  for (int i = 0; i < 6; ++i) {
    svg += fmt::format(R"svg(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#{:06x}" stroke-width="1"/>)svg",
                       random_below(120), random_below(40), random_below(120), random_below(40),
                       0x808080 + random_below(0x404040));
  }
  for (int k = 0; k < kLength; ++k) {
    uint32_t digit = random_below(kGlyphs.size());
    // Glyph 0 is the digit 2 and glyph 7 the digit 9, so the table's order must match this sum.
    out.answer += static_cast<char>('2' + digit);
    // A glyph is 20 wide and 28 high. The last one starts at 6 + 88 + 2 = 96 at most and ends at
    // 116, and the lowest ends at 9 + 28 = 37, so before rotation all ink stays inside the
    // picture.
    int x0 = 6 + k * 22 + jitter(2), y0 = 6 + jitter(3);
    // The turn is about the glyph's own middle, half of 20 and of 28 from its corner.
    svg += fmt::format(R"svg(<g transform="rotate({} {} {})" fill="#{:06x}">)svg", jitter(14), x0 + 10, y0 + 14,
                       random_below(0x505050));
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if (kGlyphs[digit][row][col] != '#') continue;
        svg += fmt::format(R"svg(<rect x="{}" y="{}" width="{}" height="{}"/>)svg", x0 + col * kCell, y0 + row * kCell,
                           kCell, kCell);
      }
    }
    svg += "</g>";
  }
  for (int i = 0; i < 30; ++i) {
    svg += fmt::format(R"svg(<circle cx="{}" cy="{}" r="1" fill="#9aa"/>)svg", random_below(120), random_below(40));
  }
  svg += "</svg>";
  out.image_data = "data:image/svg+xml;base64," + base64_encode(svg);
  return out;
}

}  // namespace kw::platform_server
