/*
 * Checks the look and feel by its results: the fonts it hands out, the colours it answers with and
 * the pixels it paints. Where a test walks a table, SCOPED_TRACE names the failing case. Apart
 * from one hosted button, the pixel tests call the drawing methods directly on a cleared ARGB
 * image, so a pixel of 0 means that nothing was painted there. The font-collection tests read the
 * installed Noto CJK file, whole or damaged, and skip when it is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ui/look_and_feel.h"
#include "ui/ui_font.h"
#include "support/gui_test_env.h"

using sorvane_test::argbAt;

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// make is a function and not a ready font, because the table is written before the look and feel
// that the cases ask exists.
struct FontCase
{
  const char* what;
  std::function<juce::Font(LarkspanLookAndFeel&)> make;
  float height;
  bool bold;
};

// Gives the font the look chooses for a label that has own set; the cases below expect height and
// boldness to survive while the face is replaced.
juce::Font labelFontFor(LarkspanLookAndFeel& lf, const juce::Font& own)
{
  juce::Label label;
  label.setFont(own);
  return lf.getLabelFont(label);
}
} // namespace

TEST(LookAndFeelFonts, SizesAndWeightsInTheUiFace)
{
  // 11.2 is 0.56 of 20 px and 9.3 is 0.62 of 15 px; at 40 and 30 px those ratios would give 22.4
  // and 18.6, so these cases read the caps of 13 and 12. Bold has to stand as a word of its own in
  // a label's style: Bold Italic counts, SemiBold does not.
  const FontCase cases[] = {
    {"uiFont(11, bold)", [](LarkspanLookAndFeel&) { return sorvane::uiFont(11.0f, true); }, 11.0f, true},
    {"uiFont(13, plain)", [](LarkspanLookAndFeel&) { return sorvane::uiFont(13.0f, false); }, 13.0f, false},
    {"text button 40 px (cap)",
     [](LarkspanLookAndFeel& lf) {
       juce::TextButton b;
       return lf.getTextButtonFont(b, 40);
     },
     13.0f, true},
    {"text button 20 px",
     [](LarkspanLookAndFeel& lf) {
       juce::TextButton b;
       return lf.getTextButtonFont(b, 20);
     },
     11.2f, true},
    {"combo box 30 px (cap)",
     [](LarkspanLookAndFeel& lf) {
       juce::ComboBox c;
       c.setSize(100, 30);
       return lf.getComboBoxFont(c);
     },
     12.0f, false},
    {"combo box 15 px",
     [](LarkspanLookAndFeel& lf) {
       juce::ComboBox c;
       c.setSize(100, 15);
       return lf.getComboBoxFont(c);
     },
     9.3f, false},
    {"popup menu", [](LarkspanLookAndFeel& lf) { return lf.getPopupMenuFont(); }, 13.0f, false},
    {"label bold 16",
     [](LarkspanLookAndFeel& lf) { return labelFontFor(lf, juce::Font("Some Face", "Bold", 16.0f)); }, 16.0f,
     true},
    {"label Bold Italic",
     [](LarkspanLookAndFeel& lf) { return labelFontFor(lf, juce::Font("Some Face", "Bold Italic", 14.0f)); },
     14.0f, true},
    {"label SemiBold (whole word needed)",
     [](LarkspanLookAndFeel& lf) { return labelFontFor(lf, juce::Font("Some Face", "SemiBold", 14.0f)); }, 14.0f,
     false},
    {"label plain 12",
     [](LarkspanLookAndFeel& lf) { return labelFontFor(lf, juce::Font("Some Face", "Regular", 12.0f)); }, 12.0f,
     false},
  };
  LarkspanLookAndFeel lf;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const juce::Font f = c.make(lf);
    EXPECT_EQ(f.getTypefaceName(), "PingFang SC");
    EXPECT_NEAR(f.getHeight(), c.height, 1e-4);
    EXPECT_EQ(f.getTypefaceStyle(), c.bold ? "Bold" : "Regular");
    EXPECT_EQ(f.isBold(), c.bold);
  }
}

TEST(LookAndFeelFonts, ChineseTextHasRealGlyphOutlines)
{
  ASSERT_NE(sorvane::uiTypeface(false), nullptr) << "Noto Sans CJK missing (fonts-noto-cjk)";
  ASSERT_NE(sorvane::uiTypeface(true), nullptr);
  for (bool bold : {false, true})
  {
    SCOPED_TRACE(bold ? "bold" : "regular");
    const juce::Font font = sorvane::uiFont(16.0f, bold);
    const juce::String text = u8("房间聊天室服务器许可协议同意并进入拒绝");
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text, 0.0f, 20.0f);
    ASSERT_EQ(glyphs.getNumGlyphs(), text.length());

    juce::Array<int> ids;
    juce::Array<float> offsets;
    font.getGlyphPositions(text, ids, offsets);
    ASSERT_EQ(ids.size(), text.length());
    auto face = font.getTypefacePtr();
    // Glyph 0 is the shape drawn for a missing character. A face that gave it under another id
    // would pass the id check, so outlines are compared too.
    juce::Path notdef;
    face->getOutlineForGlyph(0, notdef);
    // Neighbouring characters in text differ, so equal outlines in a row would mean one shape used
    // for several. It starts empty, so the first comparison fails on an empty outline.
    juce::Path previous;
    for (int i = 0; i < ids.size(); ++i)
    {
      SCOPED_TRACE(i);
      EXPECT_GT(ids[i], 0) << "missing glyph (would draw a box)";
      juce::Path outline;
      glyphs.getGlyph(i).createPath(outline);
      EXPECT_FALSE(outline.isEmpty());
      juce::Path own;
      face->getOutlineForGlyph(ids[i], own);
      EXPECT_FALSE(own == notdef);
      EXPECT_FALSE(own == previous);
      EXPECT_GT(glyphs.getGlyph(i).getRight() - glyphs.getGlyph(i).getLeft(), 9.0f); // full-width ideographs (1 em)
      previous = own;
    }
    // And they draw: ink inside the text's box.
    juce::Image image(juce::Image::ARGB, 340, 30, true);
    {
      juce::Graphics gr(image);
      gr.setColour(juce::Colours::white);
      glyphs.draw(gr);
    }
    // The image starts transparent, so alpha comes from the glyphs alone; 500 pixels over 19
    // characters ask for about 26 each.
    int ink = 0;
    for (int y = 0; y < image.getHeight(); ++y)
      for (int x = 0; x < image.getWidth(); ++x) ink += image.getPixelAt(x, y).getAlpha() > 128 ? 1 : 0;
    EXPECT_GT(ink, 500);
  }
}

TEST(LookAndFeelFonts, CollectionFaceExtraction)
{
  const juce::File file("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  if (!file.existsAsFile()) GTEST_SKIP() << "fonts-noto-cjk not installed";
  juce::MemoryBlock data;
  ASSERT_TRUE(file.loadFileAsData(data));
  const int sc = sorvane::findCollectionFace(data.getData(), data.getSize(), "Noto Sans CJK SC");
  ASSERT_GE(sc, 0);
  EXPECT_NE(sc, 0) << "the first face is not the SC one in Debian's collection";
  const auto face = sorvane::extractCollectionFace(data.getData(), data.getSize(), sc);
  ASSERT_FALSE(face.isEmpty());
  auto typeface = juce::Typeface::createSystemTypefaceFor(face.getData(), face.getSize());
  ASSERT_NE(typeface, nullptr);
  EXPECT_EQ(typeface->getName(), "Noto Sans CJK SC");

  // Damaged input: nothing found, nothing extracted, no crash.
  const char junk[] = "ttcf\0\1\0\0\0\0\0\x7f";
  // junk has the collection tag and a face count of 0x7f but ends before a whole face offset.
  EXPECT_EQ(sorvane::findCollectionFace(junk, sizeof junk, "Noto Sans CJK SC"), -1);
  EXPECT_TRUE(sorvane::extractCollectionFace(junk, sizeof junk, 0).isEmpty());
  EXPECT_TRUE(sorvane::extractCollectionFace(data.getData(), 4096, sc).isEmpty()); // tables cut off
  EXPECT_TRUE(sorvane::extractCollectionFace(data.getData(), data.getSize(), 99).isEmpty());
  EXPECT_EQ(sorvane::findCollectionFace(nullptr, 0, "x"), -1);
}

TEST(LookAndFeelColours, TableOfStandardWidgetColours)
{
  const std::pair<int, juce::uint32> table[] = {
    {0x1005700, 0xff080a0f}, {0x1000200, 0xff0d111a}, {0x1000201, 0xffeef2f8}, {0x1000205, 0xff232b3c},
    {0x1000206, 0xfff59e0b}, {0x1000100, 0xff161c29}, {0x1000102, 0xffeef2f8}, {0x1000103, 0xff10b981},
    {0x1000b00, 0xff0d111a}, {0x1000a00, 0xffeef2f8}, {0x1000c00, 0xff232b3c}, {0x1000e00, 0xff94a3b8},
    {0x1000700, 0xff11151f}, {0x1000600, 0xffeef2f8}, {0x1000900, 0xff1e2638}, {0x1000800, 0xfff59e0b},
    {0x1000281, 0xffeef2f8}, {0x1000400, 0xff334155}, {0x1000401, 0xff080b12}, {0x1002800, 0xff0b0e16},
    {0x1002820, 0xffeef2f8},
  };
  LarkspanLookAndFeel lf;
  for (const auto& [id, argb] : table)
  {
    SCOPED_TRACE(juce::String::toHexString(id).toStdString());
    EXPECT_EQ(lf.findColour(id).getARGB(), argb);
  }
  // getDefaultLookAndFeel is static, so this asks the process-wide default look even though it is
  // called on lf; the line after it asks lf itself.
  EXPECT_EQ(lf.getDefaultLookAndFeel().getTypefaceForFont(juce::Font()) != nullptr, true);
  EXPECT_EQ(juce::String(lf.getTypefaceForFont(juce::Font("PingFang SC", 12.0f, 0))->getName()), "PingFang SC");
}

namespace
{
// One horizontal slider drawn straight through the look and feel into an
// image: track from x = 10 to 190, centre line y = 10.
juce::Image drawSlider(const char* name, float sliderPos, juce::Colour thumb = juce::Colours::red)
{
  LarkspanLookAndFeel lf;
  juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
  slider.setName(name);
  slider.setColour(juce::Slider::thumbColourId, thumb);
  juce::Image image(juce::Image::ARGB, 200, 20, true);
  juce::Graphics g(image);
  // The three floats are pixels, not slider values: the thumb at sliderPos, the low end at 10 and
  // the high end at 190.
  lf.drawLinearSlider(g, 10, 0, 180, 20, sliderPos, 10.0f, 190.0f, juce::Slider::LinearHorizontal, slider);
  return image;
}

// Runs f over red, green and blue and keeps alpha. f must stay within 0 to 255, since a larger
// result would spill into the next channel.
juce::uint32 scaled(juce::uint32 argb, const std::function<int(int)>& f)
{
  const int r = f(int((argb >> 16) & 0xff)), g = f(int((argb >> 8) & 0xff)), b = f(int(argb & 0xff));
  return (argb & 0xff000000u) | juce::uint32(r << 16) | juce::uint32(g << 8) | juce::uint32(b);
}

// Each channel may be off by 1, for rounding; comparing whole values would turn one step of red
// into a difference of 65536.
void expectNear(juce::uint32 got, juce::uint32 want)
{
  for (int shift : {24, 16, 8, 0})
    EXPECT_NEAR(int((got >> shift) & 0xff), int((want >> shift) & 0xff), 1)
      << std::hex << got << " vs " << want;
}
} // namespace

TEST(LookAndFeelPixels, SliderAccentsTrackAndThumb)
{
  const juce::uint32 track = 0xff080b12, amber = 0xfff59e0b, green = 0xff10b981;
  struct Case
  {
    const char* name;
    float pos;
    juce::uint32 valuePart, rest, thumb;
  };
  // At 100 the thumb is in the middle, so x = 50 lies on the value side and x = 160 on the rest.
  // Red comes from the slider's own thumb colour, so it shows that the plain slider gets no
  // accent.
  const Case cases[] = {
    {"MetroSlider", 100.0f, amber, track, amber},
    {"PrelistenSlider", 100.0f, green, track, green},
    {"VolumeSlider", 100.0f, track, track, 0xffff0000}, // no value part, thumb from the slider
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto image = drawSlider(c.name, c.pos);
    EXPECT_EQ(argbAt(image, 50, 9), c.valuePart);
    EXPECT_EQ(argbAt(image, 160, 9), c.rest);
    EXPECT_EQ(argbAt(image, 100, 10), c.thumb);
    EXPECT_EQ(argbAt(image, 100, 2), 0u); // nothing above the thumb
  }
  // The plain slider's centre mark stands out above and below the track.
  const auto plain = drawSlider("VolumeSlider", 40.0f);
  // The thumb is moved to 40 so that it does not cover the mark at x = 100, halfway between 10 and
  // 190.
  EXPECT_EQ(argbAt(plain, 100, 6), 0xff64748bu);
  EXPECT_EQ(argbAt(plain, 100, 13), 0xff64748bu);
  EXPECT_EQ(argbAt(plain, 40, 10), 0xffff0000u);

  // At its minimum the metronome slider shows no value part but its thumb.
  const auto atMin = drawSlider("MetroSlider", 10.0f);
  EXPECT_EQ(argbAt(atMin, 10, 10), amber);
  EXPECT_EQ(argbAt(atMin, 30, 9), track);
}

TEST(LookAndFeelPixels, VerticalSliderDrawsAsTheBaseLook)
{
  // The framework's own look serves as the expected result. Both looks get the same slider, so
  // colours asked of it are equal, and the arguments must stay alike in both calls.
  LarkspanLookAndFeel ours;
  juce::LookAndFeel_V4 base;
  juce::Slider slider(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
  juce::Image a(juce::Image::ARGB, 30, 120, true), b(juce::Image::ARGB, 30, 120, true);
  {
    juce::Graphics g(a);
    ours.drawLinearSlider(g, 5, 5, 20, 110, 60.0f, 115.0f, 5.0f, juce::Slider::LinearVertical, slider);
  }
  {
    juce::Graphics g(b);
    base.drawLinearSlider(g, 5, 5, 20, 110, 60.0f, 115.0f, 5.0f, juce::Slider::LinearVertical, slider);
  }
  int differing = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 30; ++x) differing += argbAt(a, x, y) != argbAt(b, x, y) ? 1 : 0;
  EXPECT_EQ(differing, 0);
}

TEST(LookAndFeelPixels, ButtonBackgroundNormalHighlightedDown)
{
  const juce::uint32 base = 0xff3a6c9e;
  // Down divides each channel by 1.14; highlighted divides its distance from 255 by 1.12. For
  // 0xff3a6c9e that gives 0xff335f8b and 0xff4f7ca8: red 58 / 1.14 rounds to 51, and 255 - 197 /
  // 1.12 rounds to 79.
  auto darker = [](int c) { return int(std::lround(c / 1.14)); };
  auto brighter = [](int c) { return int(std::lround(255.0 - (255.0 - c) / 1.12)); };
  struct Case
  {
    const char* what;
    bool highlighted, down;
    juce::uint32 want;
  };
  const Case cases[] = {
    {"normal", false, false, base},
    {"highlighted", true, false, scaled(base, brighter)},
    {"down", false, true, scaled(base, darker)},
    {"down wins over highlighted", true, true, scaled(base, darker)},
  };
  LarkspanLookAndFeel lf;
  juce::TextButton button;
  button.setSize(80, 30);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    juce::Image image(juce::Image::ARGB, 80, 30, true);
    {
      juce::Graphics g(image);
      lf.drawButtonBackground(g, button, juce::Colour(base), c.highlighted, c.down);
    }
    expectNear(argbAt(image, 40, 15), c.want);
    expectNear(argbAt(image, 4, 15), c.want);
    EXPECT_EQ(argbAt(image, 79, 29), 0u); // w - 1 by h - 1: the last row and column stay clear
  }

  // Through the component: the look and feel's button colour, no text there.
  sorvane_test::Hosted<juce::TextButton> hosted;
  hosted->setSize(80, 30);
  EXPECT_EQ(argbAt(sorvane_test::snapshot(*hosted), 6, 15), 0xff161c29u);
}

TEST(LookAndFeelPixels, ScrollBarAndComboBox)
{
  LarkspanLookAndFeel lf;
  juce::ScrollBar bar(true);
  for (bool over : {false, true})
  {
    juce::Image image(juce::Image::ARGB, 12, 200, true);
    {
      juce::Graphics g(image);
      // The thumb is given as start 50 and size 60, so it spans y = 50 to 110: 20 is bare track,
      // 80 is thumb, and row 50 is still track because of the inset.
      lf.drawScrollbar(g, bar, 0, 0, 12, 200, true, 50, 60, over, false);
    }
    EXPECT_EQ(argbAt(image, 6, 20), 0xff080b12u);                      // track
    EXPECT_EQ(argbAt(image, 6, 80), over ? 0xff475569u : 0xff334155u); // thumb
    EXPECT_EQ(argbAt(image, 6, 50), 0xff080b12u);                      // 1.5 px inset
  }

  juce::ComboBox box;
  box.setColour(juce::ComboBox::arrowColourId, juce::Colours::red);
  box.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff0d111a));
  // Only the arrow is set to red. The loose limits also count edge pixels blended with the dark
  // background: an even mix has red (255 + 13) / 2 = 134.
  auto redPixels = [&](int w, int h) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
      juce::Graphics g(image);
      lf.drawComboBox(g, w, h, false, 0, 0, w, h, box);
    }
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
      {
        const auto c = image.getPixelAt(x, y);
        n += c.getRed() > 100 && c.getGreen() < 60 ? 1 : 0;
      }
    return n;
  };
  EXPECT_GT(redPixels(120, 26), 10); // arrow at the right
  EXPECT_EQ(redPixels(8, 26), 0);    // narrower than 10 px: no arrow
}

TEST(LookAndFeelFonts, DamagedCollectionsNeverReadOutOfBounds)
{
  const juce::File file("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  if (!file.existsAsFile()) GTEST_SKIP() << "fonts-noto-cjk not installed";
  juce::MemoryBlock whole;
  ASSERT_TRUE(file.loadFileAsData(whole));
  // The collection's header and directories with their offsets bent, in a
  // buffer cut short: every table reference must be checked against it.
  juce::Random random(20);
  // The fixed seed repeats the same 300 inputs on each run, so a failing round can be replayed.
  for (int round = 0; round < 300; ++round)
  {
    // 64 to 16447 bytes. The vector is made from exactly that many, so a memory checker can see a
    // read past the cut.
    const size_t size = size_t(64 + random.nextInt(16384));
    std::vector<uint8_t> data(static_cast<const uint8_t*>(whole.getData()),
                              static_cast<const uint8_t*>(whole.getData()) + size);
    // Writes 1 to 12 random bytes into the first 1024, or into the whole buffer when it is
    // shorter.
    for (int k = random.nextInt(12); k >= 0; --k) data[size_t(random.nextInt(int(std::min<size_t>(size, 1024))))] = uint8_t(random.nextInt(256));
    const int face = sorvane::findCollectionFace(data.data(), data.size(), "Noto Sans CJK SC");
    const auto extracted = sorvane::extractCollectionFace(data.data(), data.size(), random.nextInt(12) - 1);
    EXPECT_GE(face, -1);
    if (extracted.isEmpty()) continue;
    // What comes out is a standalone face whose tables all lie inside it.
    const auto* o = static_cast<const uint8_t*>(extracted.getData());
    auto be32 = [](const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; };
    // The table count is at bytes 4 and 5, and 16-byte records follow the 12-byte header: 10
    // tables need 172 bytes. That is asserted first because the loop reads the records.
    const size_t tables = size_t((o[4] << 8) | o[5]);
    ASSERT_LE(12 + tables * 16, extracted.getSize());
    // Offset and length sit at 8 and 12 in a record. The sum is made in 64 bits, as two large
    // 32-bit values could wrap and pass.
    for (size_t t = 0; t < tables; ++t)
      EXPECT_LE(uint64_t(be32(o + 12 + t * 16 + 8)) + be32(o + 12 + t * 16 + 12), extracted.getSize());
  }
}
