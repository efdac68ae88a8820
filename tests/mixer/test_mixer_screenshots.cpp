// Writes PNG galleries of the strip kinds and states and of the fader
// states, at 100 % and 200 %, into <build>/screenshots/ for a reviewer;
// checks that the files were written and the pictures are not empty.

#include <gtest/gtest.h>

#include "mixer/channel_strip.h"
#include "mixer_test_rig.h"
#include "support/fake_midi_learn.h"

using namespace sorvane_test;

namespace
{

// The opaque fill gives each gallery one flat backdrop, which hasContent() samples near the corner
// and compares the rest of the picture against.
struct Background : juce::Component
{
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff080a0f)); }
};

// Lays the strips out in one row while it is built. The strips keep pointers into the pair given
// here, so the pair must outlive the gallery.
struct StripGallery : Background
{
  explicit StripGallery(FakeLearnPair& pair)
  {
    struct Spec
    {
      ChannelStrip::StripType type;
      const char* name;
      const char* sub;
      int children;
      bool on;
      const char* code;
      const char* country;
      float left, right;
      int width;
    };
    // Row order matters: the code after the loop picks strips 2, 3 and 4 by index for the
    // expanded, learning and soloed states.
    const Spec specs[] = {
      {ChannelStrip::Local, "(小明) 我", "", 1, true, "CN", "中国", 0.55f, 0.5f, 100},
      {ChannelStrip::Local, "我", "", 1, false, "", "", 0.0f, 0.0f, 100},
      {ChannelStrip::Remote, "Alice", "Vorbis", 2, true, "DE", "德国", 0.95f, 1.0f, 100},
      {ChannelStrip::Remote, "Bob", "FLAC", 1, false, "JP", "", 0.3f, 0.2f, 100},
      {ChannelStrip::RemoteChild, "吉他", "Vorbis", 1, true, "DE", "德国", 0.75f, 0.7f, 100},
      {ChannelStrip::RemoteChild, "人声", "Vorbis", 1, false, "DE", "德国", 0.0f, 0.0f, 100},
      {ChannelStrip::Master, "总控", "", 1, true, "", "", 0.85f, 0.8f, 100},
      {ChannelStrip::Remote, "一位名字特别长的乐手", "Vorbis", 1, true, "US", "美利坚合众国", 0.4f, 0.45f, 60},
    };
    int x = 8;
    for (const auto& s : specs)
    {
      auto strip = std::make_unique<ChannelStrip>();
      strip->configure(s.type, u8(s.name), u8(s.sub), s.children);
      strip->toggleButton.setToggleState(s.on, juce::sendNotificationSync);
      strip->setGeoInfo(s.code, u8(s.country));
      strip->meter.levelLeft = s.left;
      strip->meter.levelRight = s.right;
      strip->setBounds(x, 8, s.width, 400);
      // An 8 pixel gap follows each strip: seven of width 100 and one of 60 take x from 8 to 832,
      // the final gallery width.
      x += s.width + 8;
      addAndMakeVisible(*strip);
      strips.push_back(std::move(strip));
    }
    // Mute armed elsewhere, highlighted by the strip's timer; expanded parent.
    auto& learnt = *strips[3];
    learnt.setMidiLearnContext(&pair.mapping(), &pair.learning(), "remoteVol_3", "remotePan_3", "remoteMute_3",
                               "remoteSolo_3");
    pair.learning().startLearning("remoteMute_3", nullptr);
    // Ticked by hand so the mute button is already lit when the picture is taken, without waiting
    // for the timer.
    learnt.timerCallback();
    // triggerClick() only posts a message, so the strip expands when the test pumps messages, not
    // here.
    strips[2]->expandButton.triggerClick();
    strips[2]->muteButton.setToggleState(true, juce::dontSendNotification);
    strips[4]->soloButton.setToggleState(true, juce::dontSendNotification);
    strips[4]->panSlider.setValue(-0.6, juce::dontSendNotification);
    setSize(x, 416);
  }
  std::vector<std::unique_ptr<ChannelStrip>> strips;
};

struct FaderGallery : Background
{
  explicit FaderGallery(FakeLearnPair& pair)
  {
    // The first four faders differ only in value; indices 4 to 6 also get a MIDI state below.
    const float values[] = {0.0f, 0.5f, 1.0f, 2.0f, 1.0f, 0.7f, 1.3f};
    int x = 8;
    for (float v : values)
    {
      auto f = std::make_unique<VbFader>();
      f->value = v;
      f->setBounds(x, 8, 64, 240);
      x += 72;
      addAndMakeVisible(*f);
      faders.push_back(std::move(f));
    }
    // Mapped (outline), waiting (pulse), badge.
    faders[4]->setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0");
    pair.mapping().addMapping("localVol_0", 7, 1, MidiMsgType::CC);
    faders[5]->setMidiLearnContext(&pair.mapping(), &pair.learning(), "remoteVol_3");
    pair.learning().startLearning("remoteVol_3", nullptr);
    // Written directly, with no learn behind them, so no badge time-out is scheduled to set the
    // number back to -1.
    faders[6]->learnedNumber = 64;
    faders[6]->learnedChannel = 10;
    faders[6]->learnedType = MidiMsgType::Note;
    setSize(x, 256);
  }
  std::vector<std::unique_ptr<VbFader>> faders;
};

// The picture holds more than its background.
bool hasContent(juce::Component& c)
{
  const auto img = snapshot(c);
  // Pixel (2, 2) lies in the 8 pixel margin around the children, so it shows the bare background.
  const auto bg = img.getPixelAt(2, 2);
  int differing = 0;
  for (int y = 0; y < img.getHeight(); y += 3)
    for (int x = 0; x < img.getWidth(); x += 3)
      differing += img.getPixelAt(x, y) != bg ? 1 : 0;
  // Every third pixel in both directions is sampled, so over 100 differing samples are needed; a
  // few stray pixels do not pass.
  return differing > 100;
}

TEST(MixerScreenshots, StripAndFaderGalleries)
{
  EnsureJuce();
  LarkspanJuceProcessor processor;
  // One pair per gallery, because a manager holds a single pending learn: with a shared one, the
  // fader's learn would replace the mute's. Declared before the galleries, they are destroyed
  // after them.
  FakeLearnPair stripPair(processor), faderPair(processor);
  Hosted<StripGallery> strips(stripPair);
  Hosted<FaderGallery> faders(faderPair);
  pumpMessages(); // the expand click
  for (float scale : {1.0f, 2.0f})
  {
    const juce::String suffix = scale == 1.0f ? "_100" : "_200";
    EXPECT_TRUE(writeScaledScreenshot(*strips, "mixer_strips" + suffix, scale));
    EXPECT_TRUE(writeScaledScreenshot(*faders, "mixer_faders" + suffix, scale));
  }
  EXPECT_TRUE(hasContent(*strips));
  EXPECT_TRUE(hasContent(*faders));
  // Nothing claims these two learns, so the test ends them itself.
  stripPair.learning().cancelLearning("remoteMute_3");
  faderPair.learning().cancelLearning("remoteVol_3");
}

} // namespace
