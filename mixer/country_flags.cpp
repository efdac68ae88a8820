/*
 * Turns a country code into a Chinese display name or a small painted flag. Both lookups fold the
 * code to upper case and scan a constant table; without a match the name lookup returns the folded
 * code and the painter draws a neutral box holding it. The painter checks the geometry, saves the
 * context, clips to a rounded rectangle, runs the matching design and strokes a border on top. The
 * designs size their shapes from the area they are given and rely on that clip and saved state,
 * since they leave their last colour set.
 */
#include "mixer/country_flags.h"

#include <cmath>
#include <cstring>
#include <string>

#include "ui/ui_font.h"

// Names and designs are plain tables in code: no locale data, no image or
// emoji asset. Codes are compared after ASCII upper-casing only, so the
// environment's locale (a Turkish dotted I, say) never changes a match.

namespace sorvane
{
namespace
{

struct NameRow
{
  const char* code;
  const char* name; // UTF-8
};

// Codes must be in upper case, because the lookup compares them with an already folded string. The
// first match wins, so a code listed twice would never reach its second row.
constexpr NameRow kNames[] = {
  {"CN", "中国"},     {"HK", "中国香港"}, {"MO", "中国澳门"}, {"TW", "中国台湾"},   {"JP", "日本"},
  {"KR", "韩国"},     {"US", "美国"},     {"GB", "英国"},     {"DE", "德国"},       {"FR", "法国"},
  {"IT", "意大利"},   {"ES", "西班牙"},   {"BR", "巴西"},     {"CA", "加拿大"},     {"AU", "澳大利亚"},
  {"RU", "俄罗斯"},   {"NL", "荷兰"},     {"SE", "瑞典"},     {"NO", "挪威"},       {"FI", "芬兰"},
  {"DK", "丹麦"},     {"PL", "波兰"},     {"CH", "瑞士"},     {"AT", "奥地利"},     {"BE", "比利时"},
  {"PT", "葡萄牙"},   {"MX", "墨西哥"},   {"AR", "阿根廷"},   {"CL", "智利"},       {"SG", "新加坡"},
  {"MY", "马来西亚"}, {"TH", "泰国"},     {"VN", "越南"},     {"ID", "印度尼西亚"}, {"IN", "印度"},
  {"NZ", "新西兰"},   {"UA", "乌克兰"},   {"TR", "土耳其"},   {"ZA", "南非"},       {"IE", "爱尔兰"},
};
// Adding or dropping a row stops the build until the number here is changed with it.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 40, "the name table has 40 rows");

// Only the bytes a to z change: "cn" becomes "CN", while digits, punctuation and the bytes of
// multi-byte UTF-8 characters pass through.
std::string asciiUpper(const juce::String& code)
{
  std::string s = code.toStdString();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

using juce::Colour;
using juce::Graphics;
using juce::Rectangle;
using Area = Rectangle<float>;

constexpr juce::uint32 kWhite = 0xffffffff;

// Leaves the colour set in the context, so whatever is painted next has to choose its own.
void rect(Graphics& g, juce::uint32 colour, float x, float y, float w, float h)
{
  g.setColour(Colour(colour));
  g.fillRect(Area(x, y, w, h));
}

void fill(Graphics& g, const Area& a, juce::uint32 colour) { rect(g, colour, a.getX(), a.getY(), a.getWidth(), a.getHeight()); }

// Centres a circle of diameter d by halving the space left over on each axis: in a 24 x 16 area
// with d = 8 it starts 8 px from the left and 4 px from the top.
void disc(Graphics& g, const Area& a, float d, juce::uint32 colour)
{
  g.setColour(Colour(colour));
  g.fillEllipse(a.getX() + (a.getWidth() - d) / 2, a.getY() + (a.getHeight() - d) / 2, d, d);
}

// The last band is half a pixel wider than a third, so no seam shows at the edge.
void verticalBands(Graphics& g, const Area& a, juce::uint32 c1, juce::uint32 c2, juce::uint32 c3)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  rect(g, c1, x, y, w / 3, h);
  rect(g, c2, x + w / 3, y, w / 3, h);
  // With w = 20 this band starts at 13.33 and is 7.17 wide, so it ends at 20.5; the painter's clip
  // cuts off the overhang.
  rect(g, c3, x + 2 * w / 3, y, w / 3 + 0.5f, h);
}

// The same thirds stacked from top to bottom; here the last band reaches half a pixel below the
// area and is cut by the clip.
void horizontalBands(Graphics& g, const Area& a, juce::uint32 c1, juce::uint32 c2, juce::uint32 c3)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  rect(g, c1, x, y, w, h / 3);
  rect(g, c2, x, y + h / 3, w, h / 3);
  rect(g, c3, x, y + 2 * h / 3, w, h / 3 + 0.5f);
}

void twoRows(Graphics& g, const Area& a, juce::uint32 top, juce::uint32 bottom)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  rect(g, top, x, y, w, 0.5f * h);
  rect(g, bottom, x, y + 0.5f * h, w, 0.5f * h);
}

// One large star with four small ones in an arc to its right. Positions follow width and height,
// but the radii follow the height alone, so a wider area spreads the stars without enlarging them.
void drawCN(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  const Colour gold(0xffffde00);
  fill(g, a, 0xffde2910);
  drawStar5(g, x + 0.22f * w, y + 0.32f * h, 0.19f * h, gold);
  const float small = 0.065f * h;
  drawStar5(g, x + 0.38f * w, y + 0.16f * h, small, gold);
  drawStar5(g, x + 0.44f * w, y + 0.27f * h, small, gold);
  drawStar5(g, x + 0.44f * w, y + 0.41f * h, small, gold);
  drawStar5(g, x + 0.38f * w, y + 0.52f * h, small, gold);
}

void drawHK(Graphics& g, const Area& a)
{
  fill(g, a, 0xffde2910);
  drawStar5(g, a.getX() + 0.5f * a.getWidth(), a.getY() + 0.5f * a.getHeight(), 0.24f * a.getHeight(), Colour(kWhite));
}

void drawJP(Graphics& g, const Area& a)
{
  fill(g, a, kWhite);
  disc(g, a, 0.56f * a.getHeight(), 0xffbc002d);
}

void drawKR(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  const float d = 0.48f * h;
  fill(g, a, kWhite);
  disc(g, a, d, 0xffcd2e3a);
  // Must follow the disc, as it paints blue over the disc's lower half.
  rect(g, 0xff0047a0, x + (w - d) / 2, y + h / 2, d, d / 2);
}

void drawUS(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, kWhite);
  // Only even k are drawn, which puts seven red stripes, each a thirteenth of the height, on the
  // white ground; the first and the last stripe are therefore red.
  for (int k = 0; k <= 12; k += 2) rect(g, 0xffb22234, x, y + (float)k * h / 13, w, h / 13);
  // 0.54 is close to 7/13, so the blue corner ends about where the fourth red stripe (k = 6) does.
  // It is painted after the stripes to cover them.
  rect(g, 0xff3c3b6e, x, y, 0.44f * w, 0.54f * h);
}

void drawGB(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xff012169);
  g.setColour(Colour(kWhite));
  // The order builds the layers: white diagonals, the white cross, then a narrower red cross that
  // leaves white margins of 0.06 h along the horizontal bar and 0.04 w along the upright one.
  g.drawLine(x, y, x + w, y + h, 0.16f * h);
  g.drawLine(x + w, y, x, y + h, 0.16f * h);
  rect(g, kWhite, x, y + 0.36f * h, w, 0.28f * h);
  rect(g, kWhite, x + 0.4f * w, y, 0.2f * w, h);
  rect(g, 0xffc8102e, x, y + 0.42f * h, w, 0.16f * h);
  rect(g, 0xffc8102e, x + 0.44f * w, y, 0.12f * w, h);
}

void drawES(Graphics& g, const Area& a)
{
  fill(g, a, 0xffaa151b);
  rect(g, 0xfff1bf00, a.getX(), a.getY() + 0.25f * a.getHeight(), a.getWidth(), 0.5f * a.getHeight());
}

void drawCA(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xffff0000);
  rect(g, kWhite, x + 0.26f * w, y, 0.48f * w, h);
  g.setColour(Colour(0xffff0000));
  // The ellipse is centred in the area: 0.42 + 0.16 / 2 and 0.34 + 0.32 / 2 both give 0.5.
  g.fillEllipse(x + 0.42f * w, y + 0.34f * h, 0.16f * w, 0.32f * h);
}

void drawBR(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xff009c3b);
  juce::Path diamond;
  // The corners lie on the area's centre lines, 14% in from each edge, so the diamond stretches
  // with the area while the disc on it stays round.
  diamond.startNewSubPath(x + 0.5f * w, y + 0.14f * h);
  diamond.lineTo(x + 0.86f * w, y + 0.5f * h);
  diamond.lineTo(x + 0.5f * w, y + 0.86f * h);
  diamond.lineTo(x + 0.14f * w, y + 0.5f * h);
  diamond.closeSubPath();
  g.setColour(Colour(0xffffdf00));
  g.fillPath(diamond);
  disc(g, a, 0.36f * h, 0xff002776);
}

// Serves both the AU and the NZ row, so a change here alters both flags.
void drawAU(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xff00008b);
  rect(g, 0xffc8102e, x, y + 0.16f * h, 0.45f * w, 0.14f * h);
  // Together with the bar above it forms a cross centred at about 0.23 of the width and height:
  // 0.16 + 0.14 / 2 = 0.23 down, 0.18 + 0.1 / 2 = 0.23 across.
  rect(g, 0xffc8102e, x + 0.18f * w, y, 0.1f * w, 0.46f * h);
  drawStar5(g, x + 0.74f * w, y + 0.42f * h, 0.1f * h, Colour(kWhite));
  drawStar5(g, x + 0.72f * w, y + 0.72f * h, 0.12f * h, Colour(kWhite));
}

void drawSE(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xff006aa7);
  rect(g, 0xfffecc00, x, y + 0.4f * h, w, 0.2f * h);
  // The upright bar is centred at 0.3 + 0.14 / 2 = 0.37 of the width, left of the middle.
  rect(g, 0xfffecc00, x + 0.3f * w, y, 0.14f * w, h);
}

void drawCH(Graphics& g, const Area& a)
{
  const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();
  fill(g, a, 0xffd52b1e);
  // One bar's length follows the width, the other's the height; in a 24 x 16 area both come to 9.6
  // px, and other proportions make the arms unequal.
  rect(g, kWhite, x + 0.3f * w, y + 0.4f * h, 0.4f * w, 0.2f * h);
  rect(g, kWhite, x + 0.42f * w, y + 0.2f * h, 0.16f * w, 0.6f * h);
}

void drawVN(Graphics& g, const Area& a)
{
  fill(g, a, 0xffda251d);
  drawStar5(g, a.getX() + 0.5f * a.getWidth(), a.getY() + 0.5f * a.getHeight(), 0.25f * a.getHeight(), Colour(0xffffff00));
}

void drawTW(Graphics& g, const Area& a)
{
  fill(g, a, 0xfffe0000);
  rect(g, 0xff000095, a.getX(), a.getY(), 0.5f * a.getWidth(), 0.5f * a.getHeight());
}

struct FlagRow
{
  const char* code;
  // A plain function pointer, so a lambda in the table must not capture anything.
  void (*draw)(Graphics&, const Area&);
};

// Need not cover the name table: TR, for one, has a name but no design and gets the fallback box.
// Codes must be in upper case here too.
const FlagRow kFlags[] = {
  {"CN", drawCN},
  {"HK", drawHK},
  {"JP", drawJP},
  {"KR", drawKR},
  {"US", drawUS},
  {"GB", drawGB},
  {"DE", [](Graphics& g, const Area& a) { horizontalBands(g, a, 0xff111111, 0xffdd0000, 0xffffce00); }},
  {"FR", [](Graphics& g, const Area& a) { verticalBands(g, a, 0xff002395, kWhite, 0xffed2939); }},
  {"IT", [](Graphics& g, const Area& a) { verticalBands(g, a, 0xff009246, kWhite, 0xffce2b37); }},
  {"ES", drawES},
  {"RU", [](Graphics& g, const Area& a) { horizontalBands(g, a, kWhite, 0xff0039a6, 0xffd52b1e); }},
  {"NL", [](Graphics& g, const Area& a) { horizontalBands(g, a, 0xffae1c28, kWhite, 0xff21468b); }},
  {"PL", [](Graphics& g, const Area& a) { twoRows(g, a, kWhite, 0xffdc143c); }},
  {"UA", [](Graphics& g, const Area& a) { twoRows(g, a, 0xff0057b7, 0xffffd700); }},
  {"CA", drawCA},
  {"BR", drawBR},
  {"AU", drawAU},
  {"NZ", drawAU},
  {"SE", drawSE},
  {"CH", drawCH},
  {"AT", [](Graphics& g, const Area& a) { horizontalBands(g, a, 0xffed2939, kWhite, 0xffed2939); }},
  {"BE", [](Graphics& g, const Area& a) { verticalBands(g, a, 0xff111111, 0xfffae042, 0xffed2939); }},
  {"IE", [](Graphics& g, const Area& a) { verticalBands(g, a, 0xff169b62, kWhite, 0xffff883e); }},
  {"MX", [](Graphics& g, const Area& a) { verticalBands(g, a, 0xff006847, kWhite, 0xffce1126); }},
  {"AR", [](Graphics& g, const Area& a) { horizontalBands(g, a, 0xff74acdf, kWhite, 0xff74acdf); }},
  {"IN", [](Graphics& g, const Area& a) { horizontalBands(g, a, 0xffff9933, kWhite, 0xff138808); }},
  {"VN", drawVN},
  {"SG", [](Graphics& g, const Area& a) { twoRows(g, a, 0xffef3340, kWhite); }},
  {"TW", drawTW},
};
static_assert(sizeof(kFlags) / sizeof(kFlags[0]) == 29, "the flag table has 29 codes");

void drawFallback(Graphics& g, const Area& a, const std::string& upper)
{
  fill(g, a, 0xff1e293b);
  g.setColour(Colour(0xff94a3b8));
  // The height of the type has a floor of 7.5: an area 16 high gives 10.88, one 10 high would give
  // 6.8 and is raised to 7.5.
  g.setFont(uiFont(std::max(0.68f * a.getHeight(), 7.5f), true));
  const juce::String text = upper.empty() ? juce::String("?") : juce::String::fromUTF8(upper.data(), (int)upper.size());
  const Rectangle<int> box(juce::roundToInt(a.getX()), juce::roundToInt(a.getY()), juce::roundToInt(a.getWidth()),
                           juce::roundToInt(a.getHeight()));
  // The false turns the ellipsis off, so a code too long for the box is simply cut.
  g.drawText(text, box, juce::Justification::centred, false);
}

// Empty, negative or non-finite geometry draws nothing; so does an area too
// large for the renderer's integer coordinates.
bool drawable(const Area& a)
{
  constexpr float kLimit = 1.0e6f;
  // The limits are strict: a width of 0 fails, and so does a coordinate of exactly 1,000,000.
  return std::isfinite(a.getX()) && std::isfinite(a.getY()) && std::isfinite(a.getWidth()) &&
         std::isfinite(a.getHeight()) && a.getWidth() > 0 && a.getHeight() > 0 && std::abs(a.getX()) < kLimit &&
         std::abs(a.getY()) < kLimit && a.getWidth() < kLimit && a.getHeight() < kLimit;
}

} // namespace

juce::String countryCodeToZhName(const juce::String& code)
{
  const std::string upper = asciiUpper(code);
  // Any other length skips the scan: "gb" is found as "GB", "xx" matches no row and returns "XX",
  // and "usa" returns "USA" without a search.
  if (upper.size() == 2)
    for (const auto& row : kNames)
      if (upper == row.code) return juce::String::fromUTF8(row.name);
  return juce::String::fromUTF8(upper.data(), (int)upper.size());
}

void drawCountryFlag(Graphics& g, Rectangle<float> area, const juce::String& code)
{
  // Has to come before anything touches the context, since the fallback box later rounds these
  // values to int.
  if (!drawable(area)) return;
  const std::string upper = asciiUpper(code);

  // Undoes the clip, the colour and the font on return, whichever design ran.
  const Graphics::ScopedSaveState state(g);
  juce::Path rounded;
  rounded.addRoundedRectangle(area, 2.0f);
  g.reduceClipRegion(rounded);

  const FlagRow* design = nullptr;
  // The loop does not stop at a match, so with a duplicate code the later row would win, unlike in
  // the name lookup.
  if (upper.size() == 2)
    for (const auto& row : kFlags)
      if (upper == row.code) design = &row;
  if (design != nullptr)
    design->draw(g, area);
  else
    drawFallback(g, area, upper);

  g.setColour(Colour(0x2effffff));
  // A quarter pixel of inset on each side makes a 20 x 14 area a 19.5 x 13.5 outline; the max
  // keeps areas under half a pixel from giving a negative size.
  g.drawRoundedRectangle(area.getX() + 0.25f, area.getY() + 0.25f, std::max(area.getWidth() - 0.5f, 0.0f),
                         std::max(area.getHeight() - 0.5f, 0.0f), 2.0f, 0.75f);
}

void drawStar5(Graphics& g, float cx, float cy, float radius, Colour colour)
{
  constexpr float kLimit = 1.0e6f;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radius) || radius <= 0 || std::abs(cx) > kLimit ||
      std::abs(cy) > kLimit || radius > kLimit)
    return;
  juce::Path star;
  for (int k = 0; k < 10; ++k)
  {
    // Ten corners, 36 degrees apart. Screen y grows downwards, so -90 degrees points straight up.
    const double angle = juce::degreesToRadians(-90.0 + 36.0 * k);
    // Even corners are tips, odd ones the notches between them. With radius 10, k = 0 lies at (cx,
    // cy - 10) and k = 1, 4 away at -54 degrees, at about (cx + 2.35, cy - 3.24).
    const double d = (k % 2 == 0) ? radius : 0.4 * radius;
    const float px = cx + (float)(d * std::cos(angle)), py = cy + (float)(d * std::sin(angle));
    if (k == 0)
      star.startNewSubPath(px, py);
    else
      star.lineTo(px, py);
  }
  star.closeSubPath();
  const Graphics::ScopedSaveState state(g);
  g.setColour(colour);
  g.fillPath(star);
}

} // namespace sorvane
