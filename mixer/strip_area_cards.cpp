// The middle column while not connected: the lobby card (join the default
// room, listen to it, browse the public rooms) and the listen-only card
// (status, room, chips for the musicians, listening volume, buttons), and
// the countries on strips and chips.

#include <algorithm>
#include <cmath>

#include "mixer/channel_strip_area.h"
#include "mixer/country_flags.h"
#include "plugin/geo_ip_service.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"
#include "plugin/settings.h"
#include "ui/bot_filter.h"
#include "ui/ui_font.h"

namespace
{
// The literals hold Chinese text in UTF-8, which juce::String's plain char pointer constructor
// does not decode, so they go through fromUTF8.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

const juce::String defaultRoomAddress() { return sorvane::kDefaultServerAddress; }

void setButtonColours(juce::TextButton& b, juce::uint32 button, juce::uint32 text)
{
  b.setColour(juce::TextButton::buttonColourId, juce::Colour(button));
  b.setColour(juce::TextButton::textColourOffId, juce::Colour(text));
}

// The three columns of the area (see the frame).
struct Columns
{
  // Members are initialised in this declaration order, and the later ones are computed from the
  // earlier, so the order must stay. At 1000 by 600 the columns are 130, 742 and 128 wide, with
  // 574 below the 26 pixel heading.
  int W, H, leftW, rightW, middleW, top, restH;
  explicit Columns(const juce::Component& c)
    : W(c.getWidth()), H(c.getHeight()), leftW(std::min(W, 130)), rightW(std::min(W - leftW, 128)),
      middleW(W - leftW - rightW), top(std::min(H, 26)), restH(H - top)
  {
  }
  // With a 742 wide middle the card is 544 - 24 = 520 wide and starts at 130 + 111 = 241. When the
  // side columns use up the width this goes down to -24, so callers clamp it before using it as a
  // size.
  int cardW() const { return std::min(middleW, 544) - 24; }
  int cardX() const { return leftW + (middleW - cardW()) / 2; }
  // Stays between 220 and 286: an area 600 high gives 286, 300 gives 258, and anything up to 262
  // gives 220. The fixed offsets inside the listen card count on that minimum.
  int listenCardH() const { return std::min(std::max(H - 26, 236) - 16, 286); }
  int cardY(int cardH) const { return 26 + (H - 26 - cardH) / 2; }
};

// Three buttons across row: the first two each (width - 2 gap) / 3, the
// third what is left; nothing is ever wider than what remains.
void layOutButtonRow(juce::Rectangle<int> row, int gap, juce::Component& a, juce::Component& b, juce::Component& c)
{
  const int w = row.getWidth();
  // For a row of 472 with gap 12 the first two get 448 / 3 = 149 and the third the remaining 150,
  // so the rounding loss ends up in the last button and the row closes flush.
  const int each = std::max(0, (w - 2 * gap) / 3);
  int x = row.getX();
  int left = w;
  // Hands out the next piece of the row and moves the cursor. The row's width must not be
  // negative, because std::clamp needs its upper bound to be at least 0. In a row of 20 with gap
  // 12 the buttons get 0, the first gap 12 and the second only the 8 that are left.
  auto take = [&](int size) {
    const int got = std::clamp(size, 0, left);
    left -= got;
    const int at = x;
    x += got;
    return std::pair<int, int>{at, got};
  };
  auto [ax, aw] = take(each);
  a.setBounds(ax, row.getY(), aw, row.getHeight());
  take(gap);
  auto [bx, bw] = take(each);
  b.setBounds(bx, row.getY(), bw, row.getHeight());
  take(gap);
  auto [cx, cw] = take(left);
  c.setBounds(cx, row.getY(), cw, row.getHeight());
}

void paintGlow(juce::Graphics& g, juce::Rectangle<int> area, juce::Point<float> centre, juce::Point<float> edge,
               juce::uint32 tint)
{
  // The last argument makes the gradient radial: full tint at centre, fully transparent at the
  // distance of edge. Filling only area keeps the glow out of the side columns.
  g.setGradientFill(juce::ColourGradient(juce::Colour(tint), centre, juce::Colour(0x00000000), edge, true));
  g.fillRect(area);
}
} // namespace

// ---- widgets ---------------------------------------------------------------------

void ChannelStripArea::setUpCards()
{
  const juce::String address = defaultRoomAddress();

  enterRoomButton.setButtonText(u8("进入 Sorvane"));
  setButtonColours(enterRoomButton, 0xfff59e0b, 0xff0b0d12);
  enterRoomButton.setTooltip(u8("直接进入官方排练室") + " " + address + u8("（需先填写用户名）"));
  // The hook is tested at the click, not here, so the owner may set or replace it after the
  // widgets are built. The other card buttons work the same way.
  enterRoomButton.onClick = [this] {
    if (onEnterDefaultRoom) onEnterDefaultRoom();
  };

  listenRoomButton.setButtonText(u8("听听 Sorvane"));
  setButtonColours(listenRoomButton, 0x2e10b981, 0xff6ee7b7);
  listenRoomButton.setTooltip(u8("免登录匿名旁观收听") + " " + address + " " + u8("房间实时合奏"));
  listenRoomButton.onClick = [this] {
    if (onListenDefaultRoom) onListenDefaultRoom();
  };

  browseRoomsButton.setButtonText(u8("浏览国际房间"));
  setButtonColours(browseRoomsButton, 0x2638bdf8, 0xff7dd3fc);
  browseRoomsButton.setTooltip(u8("打开国际公共房间列表，自由选择旁观或进入"));
  browseRoomsButton.onClick = [this] {
    if (onBrowseRooms) onBrowseRooms();
  };

  listenVolumeLabel.setText(u8("旁观音量"), juce::dontSendNotification);
  listenVolumeLabel.setColour(juce::Label::textColourId, juce::Colour(0xff94a3b8));
  listenVolumeLabel.setFont(sorvane::uiFont(12.0f, false));
  listenVolumeLabel.setJustificationType(juce::Justification::centredRight);

  listenVolumeSlider.setName("PrelistenSlider");
  listenVolumeSlider.setSliderStyle(juce::Slider::LinearHorizontal);
  listenVolumeSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
  // The range is set before the value because setValue fits its argument to the range and step in
  // force at that moment.
  listenVolumeSlider.setRange(0.0, 1.0, 0.01);
  // Set silently and before the hook below exists, so building the card writes nothing back. A
  // stored 0.333 shows as 0.33 but stays 0.333 until the slider is moved.
  listenVolumeSlider.setValue(processor.prelistenVolume.load(), juce::dontSendNotification);
  listenVolumeSlider.onValueChange = [this] { processor.prelistenVolume.store(float(listenVolumeSlider.getValue())); };

  joinRoomButton.setButtonText(u8("加入房间"));
  setButtonColours(joinRoomButton, 0xfff59e0b, 0xff0b0d12);
  joinRoomButton.onClick = [this] {
    if (onJoinSpectatedRoom) onJoinSpectatedRoom();
  };

  stopListeningButton.setButtonText(u8("退出旁观"));
  setButtonColours(stopListeningButton, 0x2ef43f5e, 0xfffda4af);
  stopListeningButton.onClick = [this] {
    if (onStopSpectating) onStopSpectating();
  };

  // The casts give the braced list one element type. addChildComponent leaves visibility alone, so
  // these widgets stay hidden until code that knows the connection state shows them.
  for (juce::Component* c : {(juce::Component*)&enterRoomButton, (juce::Component*)&listenRoomButton,
                             (juce::Component*)&browseRoomsButton, (juce::Component*)&listenVolumeLabel,
                             (juce::Component*)&listenVolumeSlider, (juce::Component*)&joinRoomButton,
                             (juce::Component*)&stopListeningButton})
    addChildComponent(c);
}

// ---- layout --------------------------------------------------------------------

void ChannelStripArea::layOutCards()
{
  const Columns col(*this);
  const int cardW = col.cardW();
  const int cardX = col.cardX();
  if (!spectating)
  {
    // Equals cardY(240) + 120 for an area at least 26 high, which puts the buttons between the
    // hint text and the footer of the card that paintCards draws. At height 600 the card starts at
    // 193 and the buttons at 313. Moving one means moving the other.
    const int y = col.top + (col.restH - 240) / 2 + 120;
    layOutButtonRow({cardX + 24, y, std::max(0, cardW - 48), 46}, 12, enterRoomButton, listenRoomButton,
                    browseRoomsButton);
    return;
  }
  const int cardH = col.listenCardH();
  const int cardY = col.cardY(cardH);
  // Label, gap and slider share this width in that order of priority. A 520 wide card gives 448:
  // label 66, gap 8, slider 374. With only 70 the label keeps 66, the gap shrinks to 4 and the
  // slider gets 0, so no width goes negative.
  const int t = std::max(0, cardW - 72);
  const int lw = std::min(t, 66);
  const int gap = std::min(8, t - lw);
  listenVolumeLabel.setBounds(cardX + 36, cardY + 164, lw, 26);
  listenVolumeSlider.setBounds(cardX + 36 + lw + gap, cardY + 164, t - lw - gap, 26);
  // The browse button is shared with the lobby card and only takes a different place here. The row
  // is normally 38 high, but on the shortest card, 220, just 18 remain below offset 202.
  layOutButtonRow({cardX + 20, cardY + 202, std::max(0, cardW - 40), std::min(cardH - 202, 38)}, 10, joinRoomButton,
                  stopListeningButton, browseRoomsButton);
}

// ---- painting ------------------------------------------------------------------

void ChannelStripArea::paintCards(juce::Graphics& g)
{
  const Columns col(*this);
  const int B = std::max(0, col.H - 26);
  const juce::Rectangle<int> middle(col.leftW, 26, col.middleW, B);
  const float l = float(col.leftW), m = float(col.middleW), b = float(B);
  // Each glow's second point only sets its radius: about 333 pixels for the amber one at the upper
  // left and about 312 for the blue one at the lower right.
  paintGlow(g, middle, {l + 90.0f, 66.0f}, {l + 340.0f, 286.0f}, 0x17f59e0b);
  paintGlow(g, middle, {l + m - 80.0f, b - 14.0f}, {l + m - 320.0f, b - 214.0f}, 0x1438bdf8);

  g.setFont(sorvane::uiFont(11.0f, true));
  g.setColour(juce::Colour(spectating ? 0xff38bdf8 : 0xff94a3b8));
  g.drawText(spectating ? u8("旁观收听模式") : u8("欢迎大厅"), juce::Rectangle<int>(col.leftW + 10, 0, 200, 26),
             juce::Justification::centredLeft, true);

  const int cardW = col.cardW();
  const int X = col.cardX();
  // Text boxes use this clamped width, while X and the pill are centred with the raw cardW.
  const int Wc = std::max(0, cardW);

  if (!spectating)
  {
    const int Y = col.cardY(240);
    if (cardW > 0)
    {
      g.setColour(juce::Colour(0xff11151f));
      g.fillRoundedRectangle(juce::Rectangle<int>(X, Y, cardW, 240).toFloat(), 14.0f);
    }
    g.setColour(juce::Colour(0xff232b3c));
    // The half pixel offset and the size reduced by one put the one pixel outline on pixel centres
    // inside the card's edge, so it stays sharp.
    g.drawRoundedRectangle(float(X) + 0.5f, float(Y) + 0.5f, float(std::max(cardW - 1, 0)), 239.0f, 14.0f, 1.0f);

    g.setColour(juce::Colour(0xfff8fafc));
    g.setFont(sorvane::uiFont(26.0f, true));
    g.drawText("Sorvane", juce::Rectangle<int>(X, Y + 20, Wc, 34), juce::Justification::centred, false);
    g.setColour(juce::Colour(0xfff59e0b));
    g.setFont(sorvane::uiFont(12.5f, true));
    g.drawText(u8("公开即兴排练室 · 64 位 VST3 / ASIO 中文合奏插件"), juce::Rectangle<int>(X, Y + 56, Wc, 20),
               juce::Justification::centred, true);
    g.setColour(juce::Colour(0xff94a3b8));
    g.setFont(sorvane::uiFont(11.5f, false));
    g.drawText(u8("左侧本地输入与右侧总控实时监听已就绪，填写用户名即可一键进入排练室"),
               juce::Rectangle<int>(X + 18, Y + 80, std::max(0, Wc - 36), 20), juce::Justification::centred, true);
    g.setColour(juce::Colour(0xff64748b));
    g.setFont(sorvane::uiFont(11.0f, false));
    g.drawText(u8("Sorvane · 为远程实时合奏而生"), juce::Rectangle<int>(X, Y + 214, Wc, 26),
               juce::Justification::centred, true);
    return;
  }

  const int cardH = col.listenCardH();
  const int Y = col.cardY(cardH);
  if (cardW > 0)
  {
    g.setColour(juce::Colour(0xff11151f));
    g.fillRoundedRectangle(juce::Rectangle<int>(X, Y, cardW, cardH).toFloat(), 14.0f);
  }
  g.setColour(juce::Colour(0x7338bdf8));
  g.drawRoundedRectangle(float(X) + 0.5f, float(Y) + 0.5f, float(std::max(cardW - 1, 0)), float(cardH - 1), 14.0f,
                         1.2f);

  // The status pill.
  const juce::Colour s(live ? 0xff10b981 : 0xfff59e0b);
  const juce::Rectangle<int> pill(X + cardW / 2 - 62, Y + 14, 124, 22);
  // The casts select the withAlpha overload that takes 0 to 255; the other one takes a float from
  // 0 to 1.
  g.setColour(s.withAlpha(juce::uint8(0x29)));
  g.fillRoundedRectangle(pill.toFloat(), 11.0f);
  g.setColour(s.withAlpha(juce::uint8(0x73)));
  g.drawRoundedRectangle(pill.toFloat(), 11.0f, 1.0f);
  g.setColour(s);
  // A dot 7 high in a pill 22 high sits at (22 - 7) / 2 = 7.5. It ends at x 19, which leaves 3
  // pixels before the text at 22.
  g.fillEllipse(float(pill.getX()) + 12.0f, float(pill.getY()) + 7.5f, 7.0f, 7.0f);
  g.setFont(sorvane::uiFont(11.0f, true));
  g.drawText(live ? u8("正在旁观收听") : u8("正在连接旁观..."),
             juce::Rectangle<int>(pill.getX() + 22, pill.getY(), 102, 22), juce::Justification::centredLeft, true);

  // The room's name comes from a server list or the user: shown safely.
  const juce::String title =
    sorvane::shownText((roomLabel.isNotEmpty() ? roomLabel : defaultRoomAddress()).toStdString());
  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(sorvane::uiFont(17.5f, true));
  g.drawText(title, juce::Rectangle<int>(X + 16, Y + 42, std::max(0, Wc - 32), std::min(std::max(0, cardH - 42), 24)),
             juce::Justification::centred, true);

  // The listen card is at least 220 high, so the panel gets its full 84 and ends at Y + 154, 10
  // above the volume row laid out at 164.
  const juce::Rectangle<int> panel(X + 18, Y + 70, std::max(0, Wc - 36), std::min(std::max(0, cardH - 70), 84));
  g.setColour(juce::Colour(0xff0e131e));
  g.fillRoundedRectangle(panel.toFloat(), 8.0f);
  g.setColour(juce::Colour(0xff232b3c));
  g.drawRoundedRectangle(panel.toFloat().reduced(0.5f), 8.0f, 1.0f);

  // An empty list means either an empty room or a roster that has not come in yet; live decides
  // which message is shown.
  if (spectatorPeers.empty())
  {
    g.setColour(juce::Colour(0xff64748b));
    g.setFont(sorvane::uiFont(11.5f, false));
    g.drawText(live ? u8("当前房间暂无在线乐手") : u8("正在获取房间内在线乐手与国家信息..."), panel,
               juce::Justification::centred, true);
    return;
  }
  // The inner width is the panel's own, 484 on a 520 wide card. The floor of 16 keeps the usable
  // chip row, innerW - 16, from going negative.
  paintChips(g, panel, std::max(Wc - 36, 16));
}

// Flows chips left to right into rows and stops at the first that does not fit. The result
// therefore covers an unbroken run of peers from the start, and paintChips depends on placement i
// belonging to peer i.
std::vector<ChannelStripArea::ChipPlacement>
ChannelStripArea::placeChips(const std::vector<SpectatorPeer>& peers, juce::Rectangle<int> panel, int innerW)
{
  std::vector<ChipPlacement> out;
  const juce::Font font(sorvane::uiFont(11.0f, false));
  const int avail = std::max(0, panel.getHeight() - 12);
  const int hh = std::min(avail, 15);
  const int x0 = panel.getX() + 8;
  const int xr = x0 + innerW - 16;
  const int yb = panel.getY() + 6 + avail;
  // The first row starts below the heading line. A panel 84 high has avail 72, so rows start at 24
  // and 51 and must end by 78: two rows fit, and a third at 78 would not.
  int y = panel.getY() + 6 + hh + std::min(avail - hh, 3);
  int x = x0;
  for (const auto& peer : peers)
  {
    juce::String country = peer.countryName;
    // A country name that came with the peer wins; the code is translated only when there is no
    // name.
    if (country.isEmpty() && peer.countryCode.isNotEmpty()) country = sorvane::countryCodeToZhName(peer.countryCode);
    ChipPlacement c;
    c.flag = peer.countryCode.isNotEmpty();
    c.label = peer.displayName + (country.isNotEmpty() ? u8(" · ") + country : juce::String());
    const int flagW = c.flag ? 21 : 0;
    // The text is capped at 161 plus 4 spare pixels, so rounding does not cut a label that fits.
    // With a flag the widest chip is 165 + 21 + 14 = 200, and a 468 wide row holds two of them.
    int tw = std::min((int)std::ceil(font.getStringWidthFloat(c.label)), 161) + 4;
    // A chip never reaches past the panel: a long label is cut to fit.
    tw = std::min(tw, xr - x0 - 14 - flagW);
    // Ends the loop instead of skipping the peer, since a skipped peer would shift the later
    // placements against the list.
    if (tw < 4) break; // the panel is too narrow for any chip
    const int cw = tw + flagW;
    const int chipW = cw + 14;
    // Wraps only when the row already holds a chip. The width cap above makes a chip at the start
    // of a row fit, so an empty row is never left behind.
    if (x + chipW > xr && x > x0)
    {
      y += 27;
      x = x0;
    }
    if (y + 22 > yb) break;
    c.chip = {x, y, chipW, 22};
    c.text = {x + 7 + (c.flag ? 20 : 0), y, tw, 22};
    out.push_back(c);
    // The chip is cw + 14 wide, so advancing by cw + 20 leaves 6 pixels between neighbours. Rows
    // step by 27, which leaves 5 between them.
    x += cw + 20;
  }
  return out;
}

void ChannelStripArea::paintChips(juce::Graphics& g, juce::Rectangle<int> panel, int innerW)
{
  const int avail = std::max(0, panel.getHeight() - 12);
  const int hh = std::min(avail, 15);
  g.setColour(juce::Colour(0xff94a3b8));
  g.setFont(sorvane::uiFont(10.0f, true));
  // Counts all the listed peers, including those whose chips found no room below.
  g.drawText(u8("在线乐手 (") + juce::String((int)spectatorPeers.size()) + u8(" 人)"),
             juce::Rectangle<int>(panel.getX() + 8, panel.getY() + 6, std::max(0, innerW - 16), hh),
             juce::Justification::centredLeft, true);

  // The heading height above and the row start in placeChips come from the same panel arithmetic;
  // change them together or the chips run into the heading.
  const auto chips = placeChips(spectatorPeers, panel, innerW);
  g.setFont(sorvane::uiFont(11.0f, false));
  for (size_t i = 0; i < chips.size(); ++i)
  {
    const auto& c = chips[i];
    const auto box = c.chip.toFloat();
    g.setColour(juce::Colour(0xff161c29));
    g.fillRoundedRectangle(box, 6.0f);
    g.setColour(juce::Colour(0x5910b981));
    g.drawRoundedRectangle(box.reduced(0.5f), 6.0f, 1.0f);
    // The flag is 11 high in a chip 22 high, hence the 5.5 offset. Index i is valid here because
    // placements follow the peers in order without gaps.
    if (c.flag)
      sorvane::drawCountryFlag(g, {box.getX() + 7.0f, box.getY() + 5.5f, 15.0f, 11.0f},
                               spectatorPeers[i].countryCode);
    g.setColour(juce::Colour(0xffeef2f8));
    g.drawText(c.label, c.text, juce::Justification::centredLeft, true);
  }
}

// ---- the listen card's musicians and the countries -----------------------------

void ChannelStripArea::setSpectatingUsers(const std::vector<NJClient::RemoteUserInfo>& users)
{
  // The list is rebuilt from scratch for each roster, so a peer's country is read again below
  // instead of being carried over.
  spectatorPeers.clear();
  for (const auto& user : users)
  {
    const std::string raw = sorvane::rawUserName(user);
    if (sorvane::isBotName(raw)) continue;
    SpectatorPeer peer;
    peer.displayName = sorvane::shownText(sorvane::rawDisplayPart(raw));
    // The bot test above takes the raw name; this one takes the shown display part, so it has to
    // come after the conversion.
    if (sorvane::isListenOnlyVisitor(peer.displayName)) continue;
    // The address is looked for in the whole name, because rawDisplayPart drops what follows the
    // last "@".
    peer.ip = sorvane::GeoIpService::extractIpFromUserName(sorvane::shownText(raw));
    if (processor.geoIpService != nullptr && peer.ip.isNotEmpty())
    {
      processor.geoIpService->requestIpGeo(peer.ip);
      // Read straight after the request, to pick up an answer that is already there. Otherwise the
      // country stays empty and the next refreshGeoFlags call that finds one fills it in.
      const auto geo = processor.geoIpService->getGeoForIp(peer.ip);
      if (geo.valid)
      {
        peer.countryCode = geo.countryCode;
        peer.countryName = geo.country;
      }
    }
    spectatorPeers.push_back(std::move(peer));
  }
  if (spectating) repaint();
}

// Only collects answers; the requests for musicians are made when a strip or a peer is created. An
// invalid answer leaves the shown country as it is.
void ChannelStripArea::refreshGeoFlags()
{
  auto* geo = processor.geoIpService.get();
  if (geo == nullptr) return;
  const auto self = geo->getSelfGeo();
  if (self.valid) localStrip.setGeoInfo(self.countryCode, self.country);
  // The two vectors are filled in step, a child strip carrying its parent's address, so index i
  // means the same strip in both. The smaller size bounds the loop.
  const size_t n = std::min(remoteStrips.size(), remoteStripAddresses.size());
  for (size_t i = 0; i < n; ++i)
  {
    if (remoteStripAddresses[i].isEmpty()) continue;
    const auto info = geo->getGeoForIp(remoteStripAddresses[i]);
    if (info.valid) remoteStrips[i]->setGeoInfo(info.countryCode, info.country);
  }
  bool changed = false;
  for (auto& peer : spectatorPeers)
  {
    if (peer.ip.isEmpty()) continue;
    const auto info = geo->getGeoForIp(peer.ip);
    // Unchanged answers are skipped, so calling this repeatedly does not repaint the card each
    // time.
    if (!info.valid || (info.countryCode == peer.countryCode && info.country == peer.countryName)) continue;
    peer.countryCode = info.countryCode;
    peer.countryName = info.country;
    changed = true;
  }
  if (changed && spectating) repaint();
}
