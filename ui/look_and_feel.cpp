/*
 * Paints JUCE's standard widgets in a flat dark style and installs that style as the process-wide
 * default while someone needs it. The constructor fills the colour table; the drawing methods read
 * many of those colours back through findColour, mix in some fixed ones, and take their fonts from
 * sorvane::uiFont. Tooltip measuring and tooltip painting share layoutTooltipText, so the box fits
 * the text. SharedDefaultLook counts its instances in one mutex-guarded state: the first installs
 * a look, the last restores the earlier default. During that time getTypefaceForFont turns fonts
 * resolved by name into the loaded face.
 */
#include "ui/look_and_feel.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "ui/ui_font.h"

namespace sorvane
{
// Splits the name at spaces, hyphens, underscores and commas and compares whole tokens, so
// "Semi-Bold" counts as bold because the hyphen separates its parts. An empty name gives no tokens
// and returns false.
bool styleHasBoldWord(const juce::String& styleName)
{
  juce::StringArray words;
  words.addTokens(styleName, " -_,", "");
  for (const auto& w : words)
    if (w.equalsIgnoreCase("bold")) return true;
  return false;
}
} // namespace sorvane

LarkspanLookAndFeel::LarkspanLookAndFeel() : juce::LookAndFeel_V4()
{
  using namespace juce;
  // JUCE fonts that ask for the default sans-serif face carry a placeholder name instead of a real
  // one; this sets the name the placeholder resolves to. getTypefaceForFont accepts both names.
  setDefaultSansSerifTypefaceName(sorvane::kUiTypefaceName);

  // Colours are 0xAARRGGBB. Many of these literals repeat values from sorvane::palette (0xffeef2f8
  // is palette::text, for one), so a palette change has to be made here too.
  setColour(ResizableWindow::backgroundColourId, Colour(0xff080a0f));
  setColour(TextEditor::backgroundColourId, Colour(0xff0d111a));
  setColour(TextEditor::textColourId, Colour(0xffeef2f8));
  setColour(TextEditor::outlineColourId, Colour(0xff232b3c));
  setColour(TextEditor::focusedOutlineColourId, Colour(0xfff59e0b));
  setColour(TextButton::buttonColourId, Colour(0xff161c29));
  setColour(TextButton::textColourOffId, Colour(0xffeef2f8));
  setColour(TextButton::textColourOnId, Colour(0xff10b981));
  setColour(ComboBox::backgroundColourId, Colour(0xff0d111a));
  setColour(ComboBox::textColourId, Colour(0xffeef2f8));
  setColour(ComboBox::outlineColourId, Colour(0xff232b3c));
  setColour(ComboBox::arrowColourId, Colour(0xff94a3b8));
  setColour(PopupMenu::backgroundColourId, Colour(0xff11151f));
  setColour(PopupMenu::textColourId, Colour(0xffeef2f8));
  setColour(PopupMenu::highlightedBackgroundColourId, Colour(0xff1e2638));
  setColour(PopupMenu::highlightedTextColourId, Colour(0xfff59e0b));
  setColour(Label::textColourId, Colour(0xffeef2f8));
  setColour(ScrollBar::thumbColourId, Colour(0xff334155));
  setColour(ScrollBar::trackColourId, Colour(0xff080b12));
  setColour(ListBox::backgroundColourId, Colour(0xff0b0e16));
  setColour(ListBox::textColourId, Colour(0xffeef2f8));
  // Not in the design's table: the framework's defaults are blue.
  setColour(CaretComponent::caretColourId, Colour(sorvane::palette::amber));
  // The selection fill is translucent so that it tints the editor's background rather than
  // replacing it.
  setColour(TextEditor::highlightColourId, Colour(sorvane::palette::amber).withAlpha(0.3f));
  setColour(PopupMenu::headerTextColourId, Colour(sorvane::palette::secondary));
  setColour(TooltipWindow::backgroundColourId, Colour(sorvane::palette::panel2));
  setColour(TooltipWindow::outlineColourId, Colour(sorvane::palette::line));
  setColour(TooltipWindow::textColourId, Colour(sorvane::palette::text));
}

LarkspanLookAndFeel::~LarkspanLookAndFeel() = default;

// Paints a rounded track over the whole bar and a thumb on top. The thumb's start and size run
// along the scrolling axis, so they serve as y and height for a vertical bar and as x and width
// for a horizontal one.
void LarkspanLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                        bool isVertical, int thumbStart, int thumbSize, bool isMouseOver, bool)
{
  g.setColour(juce::Colour(0xff080b12));
  g.fillRoundedRectangle(float(x), float(y), float(width), float(height), 4.0f);

  juce::Rectangle<float> thumb = isVertical ? juce::Rectangle<float>(float(x), float(thumbStart), float(width), float(thumbSize))
                                            : juce::Rectangle<float>(float(thumbStart), float(y), float(thumbSize), float(height));
  // Inset by 1.5 on each side, so the track shows around the thumb: a vertical bar 10 wide with
  // its thumb at 20, 40 long, gives a 7 by 37 thumb at y 21.5. The clamps keep a thumb shorter
  // than 3 from getting a negative size.
  thumb = {thumb.getX() + 1.5f, thumb.getY() + 1.5f, std::max(0.0f, thumb.getWidth() - 3.0f),
           std::max(0.0f, thumb.getHeight() - 3.0f)};
  g.setColour(juce::Colour(isMouseOver ? 0xff475569 : 0xff334155));
  g.fillRoundedRectangle(thumb, 4.0f);
}

void LarkspanLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                               const juce::Colour& backgroundColour, bool isHighlighted, bool isDown)
{
  // One pixel less than the button, paired with the 0.5 offset of the rectangle below: the
  // one-pixel outline is then centred on pixel centres and stays inside the bounds. A zero-sized
  // button gives 0, not -1.
  const float w = float(std::max(0, button.getWidth() - 1));
  const float h = float(std::max(0, button.getHeight() - 1));
  // The corner follows the height up to a cap: h = 10 gives 3.5, and from h = 20 on it stays 7.
  const float corner = std::min(h * 0.35f, 7.0f);

  juce::Colour fill = backgroundColour;
  // Pressed is tested first, because a pressed button is usually also under the pointer and would
  // otherwise brighten.
  if (isDown)
    fill = fill.darker(0.14f);
  else if (isHighlighted)
    fill = fill.brighter(0.12f);

  const juce::Rectangle<float> r(0.5f, 0.5f, w, h);
  g.setColour(fill);
  g.fillRoundedRectangle(r, corner);
  // Passing true also counts focus held by a child component, so keyboard users get the same
  // brighter outline as the mouse.
  const bool lit = isHighlighted || button.hasKeyboardFocus(true);
  // The cast selects the 0 to 255 overload of withAlpha; a plain int would be ambiguous between
  // that and the float one. The two values are about 24% and 10% opacity.
  g.setColour(juce::Colours::white.withAlpha(juce::uint8(lit ? 0x3d : 0x1a)));
  g.drawRoundedRectangle(r, corner, 1.0f);
}

juce::Font LarkspanLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
  // The text scales with the button until the cap: a height of 20 gives 11.2, and from 24 up it is
  // 13.
  return sorvane::uiFont(std::min(float(buttonHeight) * 0.56f, 13.0f), true);
}

void LarkspanLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
  // Colours are looked up through the editor, so one set on a single editor wins over this look's
  // table.
  const auto id = editor.hasKeyboardFocus(true) ? juce::TextEditor::focusedOutlineColourId
                                                : juce::TextEditor::outlineColourId;
  g.setColour(editor.findColour(id));
  g.drawRoundedRectangle(0.5f, 0.5f, float(std::max(0, width - 1)), float(std::max(0, height - 1)), 6.0f, 1.1f);
}

juce::Font LarkspanLookAndFeel::getPopupMenuFont() { return sorvane::uiFont(13.0f, false); }

void LarkspanLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int,
                                       juce::ComboBox& box)
{
  g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
  g.fillRoundedRectangle(0.0f, 0.0f, float(width), float(height), 6.0f);
  g.setColour(box.findColour(juce::ComboBox::outlineColourId));
  g.drawRoundedRectangle(0.5f, 0.5f, float(std::max(0, width - 1)), float(std::max(0, height - 1)), 6.0f, 1.0f);

  // The arrow sits in a square at the right edge, at most 18 wide; the button rectangle JUCE
  // passes in is ignored. For a 100 by 24 box, a = 18, x0 = 87, t = 8 and m = 12, so the triangle
  // spans x 87 to 95 with its tip at y 15. At a = 10 or less, t is 0 and the arrow vanishes.
  const float a = float(std::min({18, height, width}));
  const float x0 = float(width) - a + 5.0f;
  const float t = std::max(0.0f, a - 10.0f);
  const float m = float(std::max(0, height - 10)) * 0.5f + 5.0f;
  juce::Path arrow;
  arrow.addTriangle(x0, m - 2.5f, x0 + t, m - 2.5f, x0 + t * 0.5f, m + 3.0f);
  g.setColour(box.findColour(juce::ComboBox::arrowColourId).withAlpha(isButtonDown ? 1.0f : 0.75f));
  g.fillPath(arrow);
}

juce::Font LarkspanLookAndFeel::getComboBoxFont(juce::ComboBox& box)
{
  // A height of 16 gives 9.92; from 20 up the size stays at 12.
  return sorvane::uiFont(std::min(float(box.getHeight()) * 0.62f, 12.0f), false);
}

void LarkspanLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
  g.fillAll(label.findColour(juce::Label::backgroundColourId));
  const juce::Font font = getLabelFont(label);
  g.setColour(label.findColour(juce::Label::textColourId));
  g.setFont(font);
  const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds());
  // As many whole lines as fit, and at least one: an area 40 high with a font of height 15 allows
  // two. The inner max guards the division against a tiny font height.
  const int maxLines = std::max(1, int(float(area.getHeight()) / std::max(1.0f, font.getHeight())));
  g.drawFittedText(label.getText(), area, label.getJustificationType(), maxLines, label.getMinimumHorizontalScale());
}

// Keeps only the height and boldness of the label's own font and rebuilds the rest in the UI face.
// A typeface, italic or underline set on the label does not carry over.
juce::Font LarkspanLookAndFeel::getLabelFont(juce::Label& label)
{
  const juce::Font own = label.getFont();
  return sorvane::uiFont(own.getHeight(), sorvane::styleHasBoldWord(own.getTypefaceStyle()));
}

void LarkspanLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                           juce::Slider& slider)
{
  // Only the horizontal single-thumb style is drawn here; vertical, bar and multi-thumb sliders go
  // to the base class unchanged.
  if (style != juce::Slider::LinearHorizontal)
  {
    juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                           slider);
    return;
  }
  // Centres the 4-pixel track in the slider's height: with y = 0 and height = 20, top is 8 and the
  // centre line cy is 10.
  const float top = float(y) + float(height - 4) * 0.5f;
  const float cy = top + 2.0f;
  g.setColour(juce::Colour(0xff080b12));
  g.fillRoundedRectangle(float(x), top, float(width), 4.0f, 2.0f);

  // The component name selects the drawing. These two names get an accent fill from the left end
  // to the thumb; renaming such a slider silently turns it into the centre-mark style below.
  const auto& name = slider.getName();
  const bool metro = name == "MetroSlider";
  if (metro || name == "PrelistenSlider")
  {
    const juce::Colour accent(metro ? 0xfff59e0b : 0xff10b981);
    g.setColour(accent);
    // At the minimum the thumb centre can sit on the track's left end, where there is nothing to
    // fill.
    if (sliderPos - float(x) > 0.0f) g.fillRoundedRectangle(float(x), top, sliderPos - float(x), 4.0f, 2.0f);
    g.fillEllipse(sliderPos - 6.0f, cy - 6.0f, 12.0f, 12.0f);
    g.setColour(juce::Colour(0xff080a0f));
    g.drawEllipse(sliderPos - 5.5f, cy - 5.5f, 11.0f, 11.0f, 1.2f);
    return;
  }
  g.setColour(juce::Colour(0xff64748b));
  // Marks the middle of the track, not a value. It is 9 tall from top - 2.5, so it is centred on
  // cy, and the floor puts its left edge on a whole pixel.
  g.fillRect(std::floor(float(x) + float(width) * 0.5f), top - 2.5f, 1.0f, 9.0f);
  g.setColour(slider.findColour(juce::Slider::thumbColourId));
  g.fillEllipse(sliderPos - 5.5f, cy - 5.5f, 11.0f, 11.0f);
  g.setColour(juce::Colour(0xff080a0f));
  g.drawEllipse(sliderPos - 5.0f, cy - 5.0f, 10.0f, 10.0f, 1.0f);
}

// Answers both the UI face's name and the default sans-serif placeholder. When the face could not
// be loaded uiTypeface gives null, and the base class resolves the name as for other fonts.
juce::Typeface::Ptr LarkspanLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
  const auto& name = font.getTypefaceName();
  if (name == sorvane::kUiTypefaceName || name == juce::Font::getDefaultSansSerifFontName())
    if (auto face = sorvane::uiTypeface(font.isBold())) return face;
  return juce::LookAndFeel_V4::getTypefaceForFont(font);
}

void LarkspanLookAndFeel::drawPopupMenuSectionHeader(juce::Graphics& g, const juce::Rectangle<int>& area,
                                                     const juce::String& sectionName)
{
  g.setFont(sorvane::uiFont(13.0f, true));
  g.setColour(findColour(juce::PopupMenu::headerTextColourId));
  // Text starts 12 in from the left and stops 4 short of the right edge, bottom-aligned within the
  // upper 80% of the row: a row 20 high uses its top 16.
  g.drawFittedText(sectionName, area.getX() + 12, area.getY(), area.getWidth() - 16, (int) ((float) area.getHeight() * 0.8f),
                   juce::Justification::bottomLeft, 1);
}

namespace
{
// Measuring and painting must use the same width limit and padding, or the text would wrap
// differently from the box computed for it.
constexpr float kTooltipMaxWidth = 360.0f;
constexpr int kTooltipPadX = 8, kTooltipPadY = 5;
} // namespace

juce::TextLayout sorvane::layoutTooltipText(const juce::String& text, float maxWidth)
{
  juce::AttributedString s;
  s.setJustification(juce::Justification::centredLeft);
  s.setWordWrap(juce::AttributedString::byWord);
  // The colour is fixed in the layout here, so changing TooltipWindow::textColourId does not
  // affect this text.
  s.append(text, sorvane::uiFont(12.5f, false), juce::Colour(sorvane::palette::text));
  juce::TextLayout layout;
  layout.createLayoutWithBalancedLineLengths(s, maxWidth);
  return layout;
}

juce::Rectangle<int> LarkspanLookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                           juce::Rectangle<int> parentArea)
{
  const auto layout = sorvane::layoutTooltipText(tipText, kTooltipMaxWidth);
  // Rounded up so that the fractional text size still fits: a layout of 101.3 by 14.2 becomes 118
  // by 25 with padding.
  const int w = (int) std::ceil(layout.getWidth()) + kTooltipPadX * 2;
  const int h = (int) std::ceil(layout.getHeight()) + kTooltipPadY * 2;
  // Below and right of the pointer, flipped to stay inside the parent.
  const int x = screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24;
  const int y = screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6;
  // The flip depends only on which half of the parent the pointer is in, so a large tip can still
  // stick out; this final step moves or shrinks it into the parent.
  return juce::Rectangle<int>(x, y, w, h).constrainedWithin(parentArea);
}

void LarkspanLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
  const juce::Rectangle<float> r(0.0f, 0.0f, (float) width, (float) height);
  g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
  g.fillRoundedRectangle(r, 5.0f);
  g.setColour(findColour(juce::TooltipWindow::outlineColourId));
  g.drawRoundedRectangle(r.reduced(0.5f), 5.0f, 1.0f);
  auto layout = sorvane::layoutTooltipText(text, kTooltipMaxWidth);
  layout.draw(g, r.reduced((float) kTooltipPadX, (float) kTooltipPadY));
}

// ---- the shared default ---------------------------------------------------

namespace
{
// State shared by all SharedDefaultLook instances. previous is weak because that look belongs to
// someone else and may be deleted while ours is installed; it then reads as null.
struct DefaultLookState
{
  std::mutex lock;
  int users = 0;
  std::unique_ptr<LarkspanLookAndFeel> look;
  juce::WeakReference<juce::LookAndFeel> previous;
};

DefaultLookState& defaultLookState()
{
  static DefaultLookState state;
  return state;
}
} // namespace

sorvane::SharedDefaultLook::SharedDefaultLook()
{
  auto& s = defaultLookState();
  const std::lock_guard<std::mutex> lock(s.lock);
  // Later instances only raise the count. The mutex is not recursive and stays held below, so the
  // look's constructor must not create a SharedDefaultLook or call users().
  if (s.users++ > 0) return;
  // Must be read before the new look is installed, or it would record our own look.
  s.previous = &juce::LookAndFeel::getDefaultLookAndFeel();
  s.look = std::make_unique<LarkspanLookAndFeel>();
  juce::LookAndFeel::setDefaultLookAndFeel(s.look.get());
  // Faces looked up by name before now were the framework's guesses.
  juce::Typeface::clearTypefaceCache();
}

sorvane::SharedDefaultLook::~SharedDefaultLook()
{
  auto& s = defaultLookState();
  const std::lock_guard<std::mutex> lock(s.lock);
  if (--s.users > 0) return;
  // The default is switched before the look is deleted, so JUCE never points at a dead object. A
  // null previous makes JUCE go back to its built-in default.
  juce::LookAndFeel::setDefaultLookAndFeel(s.previous.get());
  juce::Typeface::clearTypefaceCache();
  s.look.reset();
}

int sorvane::SharedDefaultLook::users()
{
  auto& s = defaultLookState();
  const std::lock_guard<std::mutex> lock(s.lock);
  return s.users;
}
